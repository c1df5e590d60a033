// Benchmarks of a screen attached to the background service, each against
// the same screen in the service's own process, measured in the same run:
//  - start-up to the first drawn frame with 1,000,000 stored messages in
//    1,000 conversations (target: attached within 1.3 times);
//  - a push, from the phone's POST, until the screen has shown its line
//    (target: within 1.5 times, medians);
//  - Enter in "Text: " until the message's outbox line is in the table
//    (target: within 1.5 times, medians);
//  - the service's own memory (its heap, not the database file's mapped
//    pages) with 1,000,000 stored messages against 1,000, after serving a
//    screen's start (target: within 16 MiB).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/control_server.h"
#include "control/socket_path.h"
#include "gui/bench_support.h"
#include "gui/interface.h"
#include "gui/ports.h"
#include "logfilter/logger.h"
#include "outbox/test_util.h"
#include "restsms/http_post.h"
#include "restsms/incoming.h"
#include "restsms/push_events.h"
#include "restsms/store_binding.h"
#include "server/message.h"
#include "server/message_store.h"
#include "service/hub.h"
#include "service/remote.h"
#include "service/screen_requests.h"
#include "terminal/memory_screen.h"

namespace ruvo::service {
namespace {

using Clock = std::chrono::steady_clock;

using gui::bench::BuildDb;
using gui::bench::Die;
using gui::bench::Seconds;

// The screens' size, here and in process.
constexpr terminal::Size kScreenSize{100, 40};

double Median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples.empty() ? 0 : samples[samples.size() / 2];
}

// The control sockets go into the scratch folder.
void UseScratchRuntimeDir() {
  static const bool kDone = [] {
    const std::string run = gui::bench::ScratchDir() + "/run";
    std::filesystem::create_directory(run);
    ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): one thread yet
    return true;
  }();
  (void)kDone;
}

// The service's side in this process: the store, an outbox whose sender is
// not started (typed messages stay queued), the hub and the control socket
// serving the screens.
struct Service {
  explicit Service(const std::string& db) : db_path(db) {
    UseScratchRuntimeDir();
    auto opened = server::OpenMessageStore(db);
    if (!opened.ok()) Die(opened.error().message());
    store = std::move(*opened);
    outbox::OutboxOptions o;
    o.path = db + ".outbox";
    o.phone = &phone;
    box = outbox::Outbox::Open(std::move(o));
    Hub::Options options;
    options.outbox = box.get();
    hub = std::make_unique<Hub>(options);
    (void)box->Subscribe([this](const outbox::Event& e) { hub->OutboxChanged(e); });
    screens = std::make_unique<ScreenRequests>(*store, server::IndexPathFor(db), *hub, box.get());
    const std::string dir = control::SocketDirectory();
    if (!control::PrepareSocketDirectory(dir).ok()) Die("socket directory");
    auto path = control::SocketPathFor(dir, db);
    if (!path.ok()) Die(path.error().message());
    auto started = control::ControlServer::Start(
        *path,
        [this](const control::Request& r, const control::ControlServer::Output& out,
               const control::ControlServer::Output&,
               const control::ControlServer::Output& out_now) -> Status {
          if (r.command == control::Command::kSend && r.queue) {
            Result<uint64_t> added = box->Add(r.number, r.text);
            return added.ok() ? OkStatus() : Status(added.error());
          }
          return screens->Serve(r, out, out_now);
        });
    if (!started.ok()) Die(started.error().message());
    server = std::move(*started);
  }
  ~Service() {
    hub->Stop();
    server->Stop();
    screens->SaveIndex();
    box.reset();
    (void)store->Close();
    std::filesystem::remove(db_path + ".outbox");
  }

  std::string db_path;
  std::unique_ptr<server::MessageStore> store;
  outbox::ScriptedPhone phone;
  std::unique_ptr<outbox::Outbox> box;
  std::unique_ptr<Hub> hub;
  std::unique_ptr<ScreenRequests> screens;
  std::unique_ptr<control::ControlServer> server;
};

// A screen on the service: in its process, or attached over the socket.
struct Screen {
  // In the service's process, the screen takes the pushes from `pushes`
  // when given.
  Screen(Service& service, bool attached, restsms::PushEvents* pushes = nullptr) {
    gui::Interface::Options options;
    options.screen = std::make_unique<terminal::MemoryScreen>(kScreenSize);
    options.on_received = [this](const gui::ReceivedMessage&) {
      std::lock_guard lock(mu);
      last_received_at = Clock::now();
      ++received;
      changed.notify_all();
    };
    if (attached) {
      const auto start = Clock::now();
      // As the program does it, the height of the screen is said.
      FirstView first;
      first.rows = static_cast<size_t>(kScreenSize.height);
      auto a = AttachedService::Attach(service.db_path, first);
      if (!a.ok()) Die(a.error().message());
      attach_seconds = Seconds(Clock::now() - start);
      remote = std::move(*a);
      options.outbox = &remote->outbox();
      options.service = &remote->link();
      options.pushes = &remote->pushes();
      ui = gui::Interface::Build(remote->conversations(), remote->sender(), lines,
                                 std::move(options));
      remote->Start(ui, lines);  // as the program does, before the first frame
    } else {
      conversations = std::make_unique<gui::MessageStoreConversations>(
          *service.store, server::IndexPathFor(service.db_path));
      local_outbox = std::make_unique<gui::LocalOutbox>(*service.box);
      options.outbox = local_outbox.get();
      options.pushes = pushes;
      ui = gui::Interface::Build(*conversations, sender, lines, std::move(options));
    }
    const auto draw = Clock::now();
    ui->app().Draw();
    draw_seconds = Seconds(Clock::now() - draw);
  }
  ~Screen() {
    if (loop.joinable()) {
      ui->app().Stop();
      loop.join();
    }
    lines->Close();
    ui.reset();  // before the outbox it subscribed to
    remote.reset();
  }

  // Runs the loop on a thread of its own (and, attached, takes the events).
  void Run() {
    loop = std::thread([this] { (void)ui->Run(); });
    (void)ui->app().QueueUpdate([] {});  // returns once the loop runs
  }
  // Waits until the screen has shown `count` received messages; when it
  // showed the last, taken on the screen's thread (the waiting thread's own
  // wake-up is not the screen's).
  Clock::time_point WaitForReceived(int count) {
    std::unique_lock lock(mu);
    if (!changed.wait_for(lock, std::chrono::seconds(10), [&] { return received >= count; })) {
      Die("the push never showed");
    }
    return last_received_at;
  }
  // The outbox lines of the conversation on show.
  size_t OutboxLines() {
    size_t n = 0;
    (void)ui->app().QueueUpdate([&] { n = ui->current_conversation().outbox.size(); });
    return n;
  }

  // No phone: the screen sends through the outbox.
  struct NoSender : gui::MessageSender {
    Status SendMessageTries(std::string_view, std::string_view, int) override {
      return Error("no phone");
    }
  };

  std::unique_ptr<AttachedService> remote;
  std::unique_ptr<gui::MessageStoreConversations> conversations;
  std::unique_ptr<gui::LocalOutbox> local_outbox;
  NoSender sender;
  std::shared_ptr<logfilter::StatusLines> lines = std::make_shared<logfilter::StatusLines>(12);
  std::shared_ptr<gui::Interface> ui;
  std::thread loop;
  double attach_seconds = 0;  // attached: until the service's hello came
  double draw_seconds = 0;    // the first frame itself (rows read on demand)
  std::mutex mu;
  std::condition_variable changed;
  int received = 0;
  Clock::time_point last_received_at;
};

// The database of 1,000,000 messages, built once.
const std::string& LargeDb() {
  static const std::string kPath = BuildDb("large.db", 1000, 1000);
  return kPath;
}

// Start-up to the first frame, as each kind of screen starts: in the
// service's process the screen opens the database and reads the list its
// conversation index kept; attached, the service has the database open and
// the screen asks it.
void BM_FirstFrameAttachedVsInProcess(benchmark::State& state) {
  logfilter::SetDefaultLevel(logfilter::Level::kError);
  const std::string& db = LargeDb();
  { Service warm(db); }  // the conversation index is written once
  std::vector<double> local, attached, attach, draw;
  for (auto _ : state) {
    {
      const auto start = Clock::now();
      auto store = server::OpenMessageStore(db);
      if (!store.ok()) Die(store.error().message());
      gui::MessageStoreConversations conversations(**store, server::IndexPathFor(db));
      Screen::NoSender sender;
      auto lines = std::make_shared<logfilter::StatusLines>(12);
      gui::Interface::Options options;
      options.screen = std::make_unique<terminal::MemoryScreen>(kScreenSize);
      auto ui = gui::Interface::Build(conversations, sender, lines, std::move(options));
      ui->app().Draw();
      local.push_back(Seconds(Clock::now() - start));
      ui.reset();
      (void)(*store)->Close();
    }
    {
      Service service(db);
      const auto start = Clock::now();
      Screen screen(service, true);
      attached.push_back(Seconds(Clock::now() - start));
      attach.push_back(screen.attach_seconds);
      draw.push_back(screen.draw_seconds);
    }
  }
  state.counters["attach_ms"] = Median(attach) * 1e3;
  state.counters["attached_draw_ms"] = Median(draw) * 1e3;
  state.counters["in_process_ms"] = Median(local) * 1e3;
  state.counters["attached_ms"] = Median(attached) * 1e3;
  state.counters["ratio"] = Median(attached) / Median(local);
}
BENCHMARK(BM_FirstFrameAttachedVsInProcess)->Unit(benchmark::kMillisecond)->Iterations(10);

// A push until the screen has shown its line: the phone's POST to the
// receive endpoint on loopback, the store taking it, and then, in the
// service's process, the endpoint's events handing it to the screen or,
// attached, the hub handing it to the screen's stream. Both screens run side
// by side and take turns (each going first every other time), so that both
// meet the same machine: the medians of each, and their ratio. The last leg
// alone, from the store having taken the push to the line, is counted too.
void BM_PushAttachedVsInProcess(benchmark::State& state) {
  logfilter::SetDefaultLevel(logfilter::Level::kError);
  Service service(LargeDb());
  // The endpoint's events go to the screen whose turn it is.
  std::atomic<bool> attached_turn{false};
  std::atomic<Clock::time_point> stored_at{};
  restsms::PushEvents endpoint_events, in_process_events;
  (void)endpoint_events.Subscribe(
      {.received = [&](const std::string& from, std::chrono::system_clock::time_point at,
                       const std::string& text) {
        stored_at = Clock::now();
        if (attached_turn) {
          service.hub->Received(from, at, text);
        } else {
          in_process_events.Received(from, at, text);
        }
      }});
  auto endpoint = restsms::StartIncoming("127.0.0.1:0", restsms::StoreProcessRaw(*service.store),
                                         endpoint_events);
  if (!endpoint.ok()) Die(endpoint.error().message());
  const std::string url = "http://127.0.0.1:" + std::to_string((*endpoint)->port()) + "/";
  std::vector<double> local, attached, local_after_store, attached_after_store;
  int64_t stamp = 1700000000000;
  for (auto _ : state) {
    Screen in_process(service, false, &in_process_events);
    Screen remote(service, true);
    in_process.Run();
    remote.Run();
    for (int i = 0; i < 200; ++i) {
      for (const bool to_attached : {i % 2 == 0, i % 2 != 0}) {
        Screen& screen = to_attached ? remote : in_process;
        attached_turn = to_attached;
        const std::string body = R"({"from":"+15550000000","text":"push )" + std::to_string(i) +
                                 R"(","receivedStamp":)" + std::to_string(++stamp) + "}";
        const auto start = Clock::now();
        auto reply = restsms::HttpPost(url, {"Content-Type: application/json"}, {}, body);
        if (!reply.ok()) Die(reply.error().message());
        const Clock::time_point shown = screen.WaitForReceived(i + 1);
        (to_attached ? attached : local).push_back(Seconds(shown - start));
        (to_attached ? attached_after_store : local_after_store)
            .push_back(Seconds(shown - stored_at.load()));
        // The next push finds both screens idle, its frame drawn.
        (void)screen.ui->app().QueueUpdate([] {});
      }
    }
  }
  (*endpoint)->Stop();
  state.counters["in_process_us"] = Median(local) * 1e6;
  state.counters["attached_us"] = Median(attached) * 1e6;
  state.counters["ratio"] = Median(attached) / Median(local);
  state.counters["after_store_in_process_us"] = Median(local_after_store) * 1e6;
  state.counters["after_store_attached_us"] = Median(attached_after_store) * 1e6;
  state.counters["after_store_ratio"] = Median(attached_after_store) / Median(local_after_store);
}
BENCHMARK(BM_PushAttachedVsInProcess)->Unit(benchmark::kMillisecond)->Iterations(3);

// Enter in "Text: " until the message's outbox line is in the table.
void BM_EnterAttachedVsInProcess(benchmark::State& state) {
  logfilter::SetDefaultLevel(logfilter::Level::kError);
  Service service(LargeDb());
  double local = 0, attached = 0;
  for (auto _ : state) {
    for (const bool remote : {false, true}) {
      Screen screen(service, remote);
      screen.Run();
      (void)screen.ui->app().QueueUpdate(
          [&] { screen.ui->app().SetFocus(&screen.ui->text_field()); });
      std::vector<double> samples;
      for (int i = 0; i < 100; ++i) {
        const size_t before = screen.OutboxLines();
        const auto start = Clock::now();
        (void)screen.ui->app().QueueUpdate([&] {
          for (char c : std::string("typed")) {
            screen.ui->app().HandleKey(widgets::KeyEvent::Char(static_cast<unsigned char>(c)));
          }
          screen.ui->app().HandleKey(widgets::KeyEvent::Named(widgets::Key::kEnter));
        });
        while (screen.OutboxLines() <= before) {
          if (Clock::now() - start > std::chrono::seconds(10)) Die("no outbox line");
        }
        samples.push_back(Seconds(Clock::now() - start));
      }
      (remote ? attached : local) += Median(samples);
      for (const outbox::Entry& e : service.box->Snapshot()) (void)service.box->Discard(e.id);
    }
  }
  state.counters["in_process_us"] = local / state.iterations() * 1e6;
  state.counters["attached_us"] = attached / state.iterations() * 1e6;
  state.counters["ratio"] = attached / local;
}
BENCHMARK(BM_EnterAttachedVsInProcess)->Unit(benchmark::kMillisecond)->Iterations(3);

// The service's heap after a screen's start, with 1,000,000 stored messages
// against 1,000 (the database file's mapped pages do not count: the kernel
// gives them back at will).
void BM_ServiceMemoryLargeVsSmall(benchmark::State& state) {
  logfilter::SetDefaultLevel(logfilter::Level::kError);
  static const std::string kSmall = BuildDb("small.db", 10, 100);
  double grown_large = 0, grown_small = 0;
  for (auto _ : state) {
    for (const std::string* db : {&kSmall, &LargeDb()}) {
      const long before = gui::bench::RssKiB("RssAnon:");
      Service service(*db);
      {
        Screen screen(service, true);  // the service serves the list and the first rows
      }
      const long after = gui::bench::RssKiB("RssAnon:");
      (db == &kSmall ? grown_small : grown_large) += static_cast<double>(after - before);
    }
  }
  state.counters["small_kib"] = grown_small / state.iterations();
  state.counters["large_kib"] = grown_large / state.iterations();
  state.counters["difference_mib"] = (grown_large - grown_small) / state.iterations() / 1024;
}
BENCHMARK(BM_ServiceMemoryLargeVsSmall)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace ruvo::service
