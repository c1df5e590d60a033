// A screen attached to a service over a real control socket: the hello,
// the conversation list and its rows read chunk by chunk, the outbox mirror
// and the user's actions on it, and the refusal of another version.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "control/control_server.h"
#include "control/socket_path.h"
#include "outbox/test_util.h"
#include "server/conversation_index.h"
#include "server/message_store.h"
#include "service/hub.h"
#include "service/remote.h"
#include "service/remote_search.h"
#include "service/screen_requests.h"

namespace ruvo::service {
namespace {

class AttachTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "ruvo-attach-" + std::to_string(::getpid());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ + "/run");
    ::setenv("XDG_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);  // NOLINT: no other thread yet
    db_ = dir_ + "/ruvo.db";
    auto store = server::OpenMessageStore(db_);
    ASSERT_TRUE(store.ok()) << store.error().message();
    store_ = std::move(*store);
  }
  void TearDown() override {
    if (server_) server_->Stop();
    if (hub_) hub_->Stop();
    ::unsetenv("XDG_RUNTIME_DIR");  // NOLINT(concurrency-mt-unsafe)
  }

  // Serves the database's screens as the service does; `handler` overrides.
  void Serve(control::ControlServer::Handler handler = {}) {
    outbox::OutboxOptions o;
    o.path = db_ + ".outbox";
    o.phone = &phone_;
    o.files = &files_;
    o.clock = &clock_;
    box_ = outbox::Outbox::Open(std::move(o));
    Hub::Options options;
    options.program = "ruvo test";
    options.outbox = box_.get();
    options.count_unread = true;
    hub_ = std::make_unique<Hub>(options);
    screens_ =
        std::make_unique<ScreenRequests>(*store_, server::IndexPathFor(db_), *hub_, box_.get());
    if (!handler) {
      handler = [this](const control::Request& r, const control::ControlServer::Output& out,
                       const control::ControlServer::Output&,
                       const control::ControlServer::Output& out_now) -> Status {
        if (r.command == control::Command::kSend && r.queue) {
          Result<uint64_t> added = box_->Add(r.number, r.text);
          return added.ok() ? OkStatus() : Status(added.error());
        }
        return screens_->Serve(r, out, out_now);
      };
    }
    const std::string socket_dir = control::SocketDirectory();
    ASSERT_TRUE(control::PrepareSocketDirectory(socket_dir).ok());
    auto path = control::SocketPathFor(socket_dir, db_);
    ASSERT_TRUE(path.ok());
    auto server = control::ControlServer::Start(*path, std::move(handler));
    ASSERT_TRUE(server.ok()) << server.error().message();
    server_ = std::move(*server);
  }

  std::string dir_;
  std::string db_;
  std::unique_ptr<server::MessageStore> store_;
  outbox::ScriptedPhone phone_;
  outbox::MemoryFiles files_;
  outbox::FakeClock clock_;
  std::unique_ptr<outbox::Outbox> box_;
  std::unique_ptr<Hub> hub_;
  std::unique_ptr<ScreenRequests> screens_;
  std::unique_ptr<control::ControlServer> server_;
};

TEST_F(AttachTest, NoServiceIsNotFound) {
  auto attached = AttachedService::Attach(db_);
  ASSERT_FALSE(attached.ok());
  EXPECT_EQ(attached.error().code(), ErrorCode::kNotFound);
}

TEST_F(AttachTest, TheScreenReadsTheListTheRowsAndTheOutboxOfTheService) {
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  for (int i = 0; i < 150; ++i) {
    ASSERT_TRUE(store_
                    ->RecordMessage(i % 2 == 0, "5550001", "message " + std::to_string(i),
                                    at + std::chrono::seconds(i))
                    .ok());
  }
  Serve();
  ASSERT_TRUE(box_->Add("5550002", "waiting").ok());
  auto attached = AttachedService::Attach(db_);
  ASSERT_TRUE(attached.ok()) << attached.error().message();
  AttachedService& screen = **attached;
  EXPECT_EQ(screen.attached_message(), "Attached to the ruvo service (ruvo test)");
  ASSERT_EQ(screen.outbox().Snapshot().size(), 1u);
  EXPECT_EQ(screen.outbox().Snapshot()[0].text, "waiting");

  std::vector<server::ConversationHead> heads = screen.conversations().GetConversationHeads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].key, "5550001");
  std::shared_ptr<const gui::StoredLines> lines = screen.conversations().OpenStoredLines(heads[0]);
  ASSERT_EQ(lines->size(), 150u);
  EXPECT_EQ(lines->Line(0).msg, "message 0");
  EXPECT_TRUE(lines->Line(0).me);
  EXPECT_EQ(lines->Line(149).msg, "message 149");
  EXPECT_EQ(lines->Line(70).ts, at + std::chrono::seconds(70));
  EXPECT_EQ(screen.conversations().GetConversation("5550001").size(), 150u);

  // The user's actions reach the service's outbox.
  ASSERT_TRUE(screen.outbox().Add("5550003", "typed").ok());
  ASSERT_EQ(box_->Snapshot().size(), 2u);
  EXPECT_TRUE(screen.outbox().Discard(box_->Snapshot()[1].id).ok());
  EXPECT_EQ(box_->Snapshot().size(), 1u);
  EXPECT_FALSE(screen.outbox().Keep(12345).ok());
  EXPECT_FALSE(screen.conversations().RecordMessage(true, "5", "x", at).ok());
}

// The conversations a screen shows first (the list's first entry and the
// one last on show) come with the hello: with the service gone right after
// the handshake, their last rows are still there, and only theirs.
TEST_F(AttachTest, TheFirstShownConversationsComeWithTheHello) {
  std::vector<server::MessageRecord> records;
  for (const char* number : {"5550001", "5550002", "5550003"}) {
    for (int i = 0; i < 200; ++i) {
      records.push_back({.from = number, .text = number + std::to_string(i)});
    }
  }
  ASSERT_TRUE(store_->RecordMessages(records).ok());
  Serve();
  screens_->SaveIndex();  // the list a screen reads before it attaches
  // A screen 10 rows high: the chunk that holds the last 10 rows comes.
  auto attached = AttachedService::Attach(db_, FirstView{.shown_key = "5550003", .rows = 10});
  ASSERT_TRUE(attached.ok()) << attached.error().message();
  hub_->Stop();
  server_->Stop();

  gui::ConversationStore& conversations = (*attached)->conversations();
  std::optional<std::vector<server::ConversationHead>> heads = conversations.RememberedHeads();
  ASSERT_TRUE(heads.has_value());
  ASSERT_EQ(heads->size(), 3u);
  for (const server::ConversationHead& head : *heads) {
    std::shared_ptr<const gui::StoredLines> lines = conversations.OpenStoredLines(head);
    if (head.key == "5550002") {
      EXPECT_EQ(lines->size(), 0u);  // not shown first: asked of a service that has gone
      continue;
    }
    ASSERT_EQ(lines->size(), 200u) << head.key;
    EXPECT_EQ(lines->Line(199).msg, head.key + "199");
    EXPECT_EQ(lines->Line(128).msg, head.key + "128");  // the last chunk, whole
    EXPECT_EQ(lines->Line(127).msg, "");                // asked of a service that has gone
  }
}

// A screen's "/" asks the service: the messages found come back batch by
// batch as they were, the service's error is the search's, and a stopped
// search returns at once and hangs up, which the service sees when it
// writes its next batch.
TEST_F(AttachTest, TheScreensSearchGoesThroughTheServiceAndStopsWhenAsked) {
  search::Found f;
  f.conversation = "5550001";
  f.seq = 7;
  f.record.from = "+15550001";
  f.record.text = "caf\xC3\xA9 \"quoted\"\nnext line";
  f.record.received_stamp = 1700000000123;
  f.record.sent = true;
  search::Found pending = f;
  pending.seq = 0;
  pending.pending = true;
  const std::vector<search::Found> batch = {f, pending};

  std::mutex mu;
  std::condition_variable changed;
  bool hung_up = false;
  Serve([&](const control::Request& r, const control::ControlServer::Output& out,
            const control::ControlServer::Output&, const control::ControlServer::Output&) -> Status {
    if (r.command != control::Command::kFound) return Error("bad request: unknown command");
    if (r.text == "fails") return Error("search index x is in use");
    bool open = out(EncodeFoundBatch(batch)) && out(EncodeFoundBatch(batch));
    if (r.text != "slow") return OkStatus();
    // A long search: it goes on until the screen is gone (which may be
    // after its first batch already).
    for (int i = 0; i < 1000 && open; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      open = out(EncodeFoundBatch(batch));
    }
    std::lock_guard lock(mu);
    hung_up = !open;
    changed.notify_all();
    return OkStatus();
  });
  auto path = control::SocketPathFor(control::SocketDirectory(), db_);
  ASSERT_TRUE(path.ok());
  const ServiceRequests requests(*path);
  const gui::SearchFunc search = RemoteSearch(requests);

  std::vector<search::Found> got;
  Status s = search("cafe", {}, [&](std::span<const search::Found> b) {
    got.insert(got.end(), b.begin(), b.end());
    return true;
  });
  ASSERT_TRUE(s.ok()) << s.error().message();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].conversation, f.conversation);
  EXPECT_EQ(got[0].seq, f.seq);
  EXPECT_EQ(got[0].record, f.record);
  EXPECT_FALSE(got[0].pending);
  EXPECT_TRUE(got[1].pending);

  s = search("fails", {}, [](std::span<const search::Found>) { return true; });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "search index x is in use");

  // Stopped from another thread, as a newer text stops it from the
  // screen's, once the first batch is in.
  std::stop_source stop;
  std::atomic<bool> first{false};
  std::thread stopper([&] {
    while (!first.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  s = search("slow", stop.get_token(), [&](std::span<const search::Found>) {
    first = true;
    return true;
  });
  stopper.join();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), search::Cancelled().message());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  std::unique_lock lock(mu);
  EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return hung_up; }));

  EXPECT_FALSE(DecodeFoundBatch("[[\"k\",1]]").ok());
  EXPECT_FALSE(DecodeFoundBatch("{}").ok());
}

// What the service's listener stored, and how each push ended, reach the
// attached screen's subscribers: a failed push's error, then a stored one.
TEST_F(AttachTest, TheServicesPushesAndTheirOutcomesReachTheScreen) {
  Serve();
  auto attached = AttachedService::Attach(db_);
  ASSERT_TRUE(attached.ok()) << attached.error().message();
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> told;
  const auto tell = [&](std::string what) {
    std::lock_guard lock(mu);
    told.push_back(std::move(what));
    changed.notify_all();
  };
  (void)(*attached)->pushes().Subscribe(
      {.received = [&](const std::string& from, auto,
                       const std::string& text) { tell(from + ": " + text); },
       .handled =
           [&](const Status& outcome) {
             tell(outcome.ok() ? "stored" : outcome.error().message());
           }});
  (*attached)->Start(nullptr, nullptr);
  hub_->PushHandled(Error("bad push: not JSON"));
  hub_->Received("5550001", {}, "hi");
  hub_->PushHandled(OkStatus());
  std::unique_lock lock(mu);
  ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return told.size() == 3; }));
  EXPECT_EQ(told, (std::vector<std::string>{"bad push: not JSON", "5550001: hi", "stored"}));
}

// A screen that has read a conversation clears its count for every screen;
// one that deletes a conversation deletes it from the store with its outbox
// lines and its count, and every screen is told.
TEST_F(AttachTest, ReadingAndDeletingOnAScreenAreTheServicesForEveryScreen) {
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  ASSERT_TRUE(store_->RecordMessage(false, "5550001", "keep", at).ok());
  ASSERT_TRUE(store_->RecordMessage(false, "5550002", "delete", at).ok());
  Serve();
  ASSERT_TRUE(box_->Add("+15550002", "would make it anew").ok());
  ASSERT_TRUE(box_->Add("5550001", "stays").ok());
  Hub::Screen other = hub_->Attach();
  // Counted while no screen shows them.
  hub_->Received("5550001", at, "one");
  hub_->Received("5550002", at, "two");
  auto attached = AttachedService::Attach(db_);
  ASSERT_TRUE(attached.ok()) << attached.error().message();
  (*attached)->Start(nullptr, nullptr);
  (void)hub_->Wait(other.id, std::chrono::milliseconds(0));
  const auto next_events = [&] {
    std::vector<Event> events;
    if (auto got = hub_->Wait(other.id, std::chrono::seconds(10))) {
      for (const std::string& payload : *got) events.push_back(*DecodeEvent(payload));
    }
    return events;
  };

  // Read on this screen: cleared for the other screen too.
  (*attached)->link().MarkRead("5550001");
  std::vector<Event> events = next_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, Event::Kind::kUnread);
  EXPECT_EQ(events[0].key, "5550001");
  EXPECT_EQ(events[0].count, 0);
  EXPECT_EQ(hub_->unread(), (userstate::UnreadCounts{{"5550002", 1}}));

  ASSERT_TRUE((*attached)->conversations().DeleteConversation("5550002").ok());
  std::vector<server::ConversationHead> heads = (*attached)->conversations().GetConversationHeads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].key, "5550001");
  ASSERT_EQ(box_->Snapshot().size(), 1u);
  EXPECT_EQ(box_->Snapshot()[0].text, "stays");
  EXPECT_TRUE(hub_->unread().empty());
  bool told = false;
  for (int i = 0; i < 5 && !told; ++i) {
    for (const Event& e : next_events()) {
      told = told || (e.kind == Event::Kind::kDeleted && e.key == "5550002");
    }
  }
  EXPECT_TRUE(told);
  // Deleted already, as when two screens ask at once: deleted.
  EXPECT_TRUE((*attached)->conversations().DeleteConversation("5550002").ok());
  hub_->Detach(other.id);
}

TEST_F(AttachTest, AServiceOfAnotherVersionIsRefusedWithAReason) {
  Serve([](const control::Request&, const control::ControlServer::Output& out,
           const control::ControlServer::Output&, const control::ControlServer::Output&) -> Status {
    Event hello;
    hello.kind = Event::Kind::kHello;
    hello.protocol = control::kProtocolVersion + 1;
    (void)out(EncodeEvent(hello));
    return OkStatus();
  });
  auto attached = AttachedService::Attach(db_);
  ASSERT_FALSE(attached.ok());
  EXPECT_NE(attached.error().message().find("speaks protocol"), std::string::npos)
      << attached.error().message();
}

TEST_F(AttachTest, AnInteractiveRunRefusesScreensWithItsReason) {
  Serve([](const control::Request&, const control::ControlServer::Output&,
           const control::ControlServer::Output&,
           const control::ControlServer::Output&) -> Status { return Error("not a service"); });
  auto attached = AttachedService::Attach(db_);
  ASSERT_FALSE(attached.ok());
  EXPECT_EQ(attached.error().message(), "not a service");
}

}  // namespace
}  // namespace ruvo::service
