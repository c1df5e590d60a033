// The service's side of its screens: every screen gets every event in
// order, the unread counts follow what the screens show, a screen that falls
// too far behind is ended, and a terminal notification goes to one screen.
#include "service/hub.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "userstate/unread_state.h"

namespace ruvo::service {
namespace {

using std::chrono::milliseconds;

std::vector<Event> Drain(Hub& hub, uint64_t screen) {
  std::vector<Event> events;
  std::optional<std::vector<std::string>> got = hub.Wait(screen, milliseconds(0));
  if (!got) return events;
  for (const std::string& payload : *got) {
    Result<Event> e = DecodeEvent(payload);
    EXPECT_TRUE(e.ok()) << payload;
    if (e.ok()) events.push_back(std::move(*e));
  }
  return events;
}

std::vector<Event::Kind> Kinds(const std::vector<Event>& events) {
  std::vector<Event::Kind> kinds;
  kinds.reserve(events.size());
  for (const Event& e : events) kinds.push_back(e.kind);
  return kinds;
}

TEST(HubTest, EveryScreenGetsEveryEventAndTheUnreadCountsFollowTheScreens) {
  const std::string state =
      ::testing::TempDir() + "hub-test-" + std::to_string(::getpid()) + ".state";
  std::filesystem::remove(state);
  Hub::Options options;
  options.program = "ruvo v0.1.3";
  options.count_unread = true;
  options.unread_path = state;
  Hub hub(options);
  // A push while no screen is open still counts.
  hub.Received("5550001", {}, "while nobody looked");
  Hub::Screen one = hub.Attach();
  Hub::Screen two = hub.Attach();
  EXPECT_NE(one.id, two.id);
  EXPECT_EQ(one.hello.program, "ruvo v0.1.3");
  EXPECT_EQ(one.hello.unread.at("5550001"), 1);

  hub.Showing(two.id, "5550002", true);
  hub.Received("+15550002", {}, "on show in two");  // the same conversation, another spelling
  hub.Received("5550001", {}, "again");
  hub.Sent("5550003", {}, "by a script");
  using K = Event::Kind;
  const std::vector<Event::Kind> expected = {K::kReceived, K::kReceived, K::kUnread, K::kSent};
  const std::vector<Event> got_one = Drain(hub, one.id);
  EXPECT_EQ(Kinds(got_one), expected);
  EXPECT_EQ(Kinds(Drain(hub, two.id)), expected);
  ASSERT_EQ(got_one.size(), 4u);
  EXPECT_EQ(got_one[2].key, "5550001");
  EXPECT_EQ(got_one[2].count, 2);

  // Showing the conversation is not reading it; a screen saying it has read
  // it clears its count, for every screen and on disk.
  hub.Showing(one.id, "5550001", true);
  EXPECT_TRUE(Drain(hub, two.id).empty());
  EXPECT_EQ(hub.unread().count("5550001"), 1u);
  hub.MarkRead("5550001");
  const std::vector<Event> cleared = Drain(hub, two.id);
  ASSERT_EQ(Kinds(cleared), std::vector<Event::Kind>{K::kUnread});
  EXPECT_EQ(cleared[0].count, 0);
  EXPECT_TRUE(hub.unread().empty());
  Result<userstate::UnreadCounts> saved = userstate::LoadUnreadCounts(state);
  ASSERT_TRUE(saved.ok());
  EXPECT_TRUE(saved->empty());
  (void)Drain(hub, one.id);

  // A deleted conversation leaves every screen, and its count goes with it.
  hub.Received("5550004", {}, "soon gone");
  (void)Drain(hub, one.id);
  (void)Drain(hub, two.id);
  hub.Deleted("5550004");
  for (const uint64_t screen : {one.id, two.id}) {
    const std::vector<Event> gone = Drain(hub, screen);
    ASSERT_EQ(Kinds(gone), std::vector<Event::Kind>{K::kDeleted});
    EXPECT_EQ(gone[0].key, "5550004");
  }
  EXPECT_TRUE(hub.unread().empty());
  saved = userstate::LoadUnreadCounts(state);
  ASSERT_TRUE(saved.ok());
  EXPECT_TRUE(saved->empty());

  hub.Detach(one.id);
  EXPECT_EQ(hub.screens(), 1);
  EXPECT_FALSE(hub.Wait(one.id, milliseconds(0)).has_value());
  hub.Stop();
  EXPECT_FALSE(hub.Wait(two.id, milliseconds(0)).has_value());
}

// The screens show one entry per person-number, so a push to another
// spelling of the number on show is on show, and counts go by that entry.
TEST(HubTest, APushIsOnShowUnderAnySpellingOfTheNumber) {
  Hub::Options options;
  options.count_unread = true;
  options.numbers = *phone_numbers::NumberReader::ForRegion("GB");
  Hub hub(options);
  Hub::Screen screen = hub.Attach();
  hub.Showing(screen.id, "+447700900123", true);
  hub.Received("07700900123", {}, "on show");
  hub.Received("+33612345678", {}, "elsewhere");
  hub.Received("0033 6 12 34 56 78", {}, "elsewhere again");
  EXPECT_EQ(hub.unread(), (userstate::UnreadCounts{{"+33612345678", 2}}));

  // Deleting one spelling's bucket drops the entry and its count.
  (void)Drain(hub, screen.id);
  hub.Deleted("0033 6 12 34 56 78");
  const std::vector<Event> gone = Drain(hub, screen.id);
  ASSERT_EQ(Kinds(gone), std::vector<Event::Kind>{Event::Kind::kDeleted});
  EXPECT_EQ(gone[0].key, "+33612345678");
  EXPECT_TRUE(hub.unread().empty());
  hub.Stop();
}

TEST(HubTest, AScreenTooFarBehindIsEndedAndOthersGoOn) {
  Hub hub({});
  Hub::Screen slow = hub.Attach();
  Hub::Screen quick = hub.Attach();
  for (size_t i = 0; i <= kMaxWaitingEvents; ++i) {
    hub.Sent("5550001", {}, "x");
    if (i % 1000 == 0) (void)Drain(hub, quick.id);
  }
  EXPECT_FALSE(hub.Wait(slow.id, milliseconds(0)).has_value());
  EXPECT_TRUE(hub.Wait(quick.id, milliseconds(0)).has_value());
}

TEST(HubTest, ATerminalNotificationGoesToTheFirstScreenOnly) {
  Hub::Options options;
  options.notify = notify::Mode::kBell;
  Hub hub(options);
  Hub::Screen first = hub.Attach();
  Hub::Screen second = hub.Attach();
  hub.Showing(second.id, "5550001", /*focus=*/false);  // on show, but not in front
  hub.Received("5550001", {}, "ring");
  std::vector<Event> got;
  for (int i = 0; i < 200 && got.size() < 2; ++i) {
    for (Event& e : Drain(hub, first.id)) got.push_back(std::move(e));
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_EQ(Kinds(got), (std::vector<Event::Kind>{Event::Kind::kReceived, Event::Kind::kAlert}));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[1].bell);
  EXPECT_EQ(Kinds(Drain(hub, second.id)), std::vector<Event::Kind>{Event::Kind::kReceived});

  // In front of the user (on show, terminal focused): nothing is raised.
  hub.Showing(second.id, "5550001", true);
  hub.Received("5550001", {}, "quiet");
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(Kinds(Drain(hub, first.id)), std::vector<Event::Kind>{Event::Kind::kReceived});
}

// While a screen's thread waits with nothing to write, events go straight
// through the screen's own writer, on the thread that made them; what it
// cannot take at once, and everything after, waits in order for the
// screen's thread, as does everything before the thread first waits.
TEST(HubTest, EventsGoStraightToAWaitingScreenAndInOrderOtherwise) {
  Hub hub({});
  std::mutex mu;
  std::vector<std::string> written;  // texts, in the order written
  bool room = true;
  Hub::Screen screen = hub.Attach([&](std::string_view payload) {
    std::lock_guard lock(mu);
    if (!room) return false;
    Result<Event> e = DecodeEvent(payload);
    written.push_back(e.ok() ? e->text : "?");
    return true;
  });
  const auto texts = [](const std::vector<std::string>& payloads) {
    std::vector<std::string> out;
    out.reserve(payloads.size());
    for (const std::string& p : payloads) out.push_back(DecodeEvent(p)->text);
    return out;
  };
  // Not waiting yet (its hello is still being written): queued.
  hub.Received("5550001", {}, "before");
  std::optional<std::vector<std::string>> got = hub.Wait(screen.id, milliseconds(0));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(texts(*got), std::vector<std::string>{"before"});

  // Waiting: straight through, nothing queued.
  std::vector<std::string> queued;
  std::thread waiter([&] {
    // Waits until an event other than a probe has to wait.
    while (queued.empty()) {
      std::optional<std::vector<std::string>> events = hub.Wait(screen.id, milliseconds(10000));
      if (!events || events->empty()) return;
      for (const std::string& text : texts(*events)) {
        if (text != "probe") queued.push_back(text);
      }
    }
  });
  const auto waiting = [&] {
    for (int i = 0; i < 1000; ++i) {
      hub.Received("5550001", {}, "probe");  // goes straight once the thread waits
      {
        std::lock_guard lock(mu);
        if (!written.empty()) return true;
      }
      std::this_thread::sleep_for(milliseconds(2));
    }
    return false;
  };
  ASSERT_TRUE(waiting());
  hub.Received("5550001", {}, "straight");
  {
    std::lock_guard lock(mu);
    room = false;
  }
  hub.Received("5550001", {}, "no room");
  {
    std::lock_guard lock(mu);
    room = true;  // room again, but "no room" still waits: so does this one
  }
  hub.Received("5550001", {}, "after it");
  waiter.join();
  EXPECT_EQ(written, (std::vector<std::string>{"probe", "straight"}));
  // The thread was woken by the first that had to wait.
  ASSERT_FALSE(queued.empty());
  const std::vector<Event> rest = Drain(hub, screen.id);
  std::vector<std::string> all = queued;
  for (const Event& e : rest) all.push_back(e.text);
  EXPECT_EQ(all, (std::vector<std::string>{"no room", "after it"}));
  hub.Detach(screen.id);
}

}  // namespace
}  // namespace ruvo::service
