// Benchmarks of the interface:
//  - start-up to the first drawn frame with 100,000 stored messages in 1,000
//    conversations, against the store's own load of the same data, as a ratio
//    measured in the same run, with the memory the loaded interface holds per
//    stored message;
//  - start-up to the first frame with 1,000,000 stored messages in 1,000
//    conversations against 1,000 in 10, with the resident growth of each
//    and of an empty database's;
//  - opening a conversation of 1,000,000 messages and drawing its last
//    screen against one of 100, and Page Up frames through 10,000 of its
//    rows against Page Up frames in the short one;
//  - a push until its line is drawn with 1,000,000 stored messages against
//    an empty database (medians);
//  - a push handed over by the receive endpoint until its line is on the
//    screen, with the interface idle (median), and the same with the names
//    of an address book of 1,000 contacts, as a ratio to the figure without;
//  - start-up to the first frame with desktop notifications on and a
//    notification server that never answers, against the same start-up
//    without D-Bus, as a ratio;
//  - a key typed into "Text: " holding 1,000 characters, until its frame is
//    drawn, against a key into an empty "Text: " (the SMS counter and the
//    grapheme measure at work; ratio, target 1.2);
//  - keys typed into "Text: " while the phone holds a send request open,
//    each until its frame is drawn, against the same keys with the outbox
//    idle (medians and their ratio, target 1.2);
//  - a name typed into "Tel: " over an address book of 5,000 cards, each
//    key until its frame is drawn, against keys in the empty field of an
//    interface without one (medians and their ratio, target 1.2);
//  - loading the list of 1,000 conversations until the first frame with the
//    names of a 5,000-card address book, against the load without names
//    (medians and their ratio, target 1.2).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/mutex.h"
#include "contacts/address_book.h"
#include "contacts/name_search.h"
#include "gui/bench_support.h"
#include "gui/interface.h"
#include "gui/ports.h"
#include "gui/received_notifier.h"
#include "gui/test_support.h"
#include "logfilter/logger.h"
#include "notify/test_bus.h"
#include "outbox/outbox.h"
#include "outbox/test_util.h"
#include "server/message.h"
#include "server/message_store.h"
#include "terminal/memory_screen.h"

namespace ruvo::gui {
namespace {

constexpr int kConversations = 1000;
constexpr int kMessagesEach = 100;
constexpr int kMessages = kConversations * kMessagesEach;

using bench::AddMessages;
using bench::BuildDb;
using bench::Die;
using bench::RssKiB;
using bench::ScratchDir;
using bench::Seconds;

// The database with the corpus, built once.
const std::string& DbPath() {
  static const std::string kPath = BuildDb("ruvo.db", kConversations, kMessagesEach);
  return kPath;
}

// CPU time of the calling thread: on a machine shared with other work it
// measures the load itself rather than the waiting for a core.
double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// The store's own load: every name, every conversation.
size_t StoreLoad(server::MessageStore& store) {
  size_t n = 0;
  for (const std::string& name : store.GetConversations()) n += store.GetConversation(name).size();
  return n;
}

// One iteration times both, alternately, on the same data: opening the
// file, then either the store's load or the interface's start-up up to its
// first frame on a 100 x 40 screen.
void BM_StartupVsStoreLoad(benchmark::State& state) {
  logfilter::SetDefaultLevel(logfilter::Level::kError);
  const std::string& path = DbPath();
  double store_total = 0, ui_total = 0, store_cpu = 0, ui_cpu = 0;
  double held_per_message = 0;
  for (auto _ : state) {
    {
      const auto start = std::chrono::steady_clock::now();
      const double cpu = ThreadCpuSeconds();
      auto store = server::OpenMessageStore(path);
      if (!store.ok()) Die(store.error().message());
      const size_t n = StoreLoad(**store);
      store_cpu += ThreadCpuSeconds() - cpu;
      store_total += Seconds(std::chrono::steady_clock::now() - start);
      (void)(*store)->Close();
      if (n != static_cast<size_t>(kMessages)) Die("store load found " + std::to_string(n));
    }
    {
      const long rss_before = RssKiB();
      const auto start = std::chrono::steady_clock::now();
      const double cpu = ThreadCpuSeconds();
      auto store = server::OpenMessageStore(path);
      if (!store.ok()) Die(store.error().message());
      MessageStoreConversations conversations(**store);
      fakes::FakeSender sender;
      auto lines = std::make_shared<logfilter::StatusLines>(12);
      Interface::Options options;
      auto screen = std::make_unique<terminal::MemoryScreen>(terminal::Size{100, 40});
      terminal::MemoryScreen* shown = screen.get();
      options.screen = std::move(screen);
      auto ui = Interface::Build(conversations, sender, lines, std::move(options));
      ui->app().Draw();
      ui_cpu += ThreadCpuSeconds() - cpu;
      ui_total += Seconds(std::chrono::steady_clock::now() - start);
      held_per_message = std::max(held_per_message, (RssKiB() - rss_before) * 1024.0 / kMessages);
      if (shown->show_count() != 1) Die("no frame");
      if (ui->conversation_map().size() != static_cast<size_t>(kConversations)) Die("load");
      lines->Close();
      ui.reset();
      (void)(*store)->Close();
    }
  }
  state.counters["store_load_ms"] = store_total * 1000 / state.iterations();
  state.counters["startup_ms"] = ui_total * 1000 / state.iterations();
  state.counters["ratio_wall"] = ui_total / store_total;
  state.counters["ratio_cpu"] = ui_cpu / store_cpu;
  state.counters["rss_bytes_per_msg"] = held_per_message;
}
BENCHMARK(BM_StartupVsStoreLoad)->Unit(benchmark::kMillisecond)->Iterations(5);

struct StartUp {
  double seconds = 0;
  double cpu_seconds = 0;  // of the starting thread
  // From the first frame until the list kept from the last run has been
  // checked against the store (and replaced where it differs).
  double check_seconds = 0;
  long rss_kib = 0;   // growth of the resident set
  long anon_kib = 0;  // growth of its anonymous part (not the mapped file)
};

// The interface on the database at `path`, with the conversation index
// beside it as the program keeps it: opened, built on the calling thread
// and drawn once; on its way the index is brought up to date, as the
// program does at its end, and the database closed.
struct DrawnInterface {
  explicit DrawnInterface(const std::string& path, DisplayNameFunc names = nullptr) {
    auto opened = server::OpenMessageStore(path);
    if (!opened.ok()) Die(opened.error().message());
    store = std::move(*opened);
    conversations = std::make_unique<MessageStoreConversations>(*store, server::IndexPathFor(path));
    Interface::Options options;
    options.screen = std::make_unique<terminal::MemoryScreen>(terminal::Size{100, 40});
    options.display_name = std::move(names);
    ui = Interface::Build(*conversations, sender, lines, std::move(options));
    ui->app().Draw();
  }
  ~DrawnInterface() {
    conversations->UpdateIndex();
    lines->Close();
    ui.reset();
    (void)store->Close();
  }

  std::unique_ptr<server::MessageStore> store;
  std::unique_ptr<MessageStoreConversations> conversations;
  fakes::FakeSender sender;
  std::shared_ptr<logfilter::StatusLines> lines = std::make_shared<logfilter::StatusLines>(12);
  std::shared_ptr<Interface> ui;
};

// The interface's start-up to its first frame on `path`.
StartUp StartOnce(const std::string& path) {
  const long rss_before = RssKiB();
  const long anon_before = RssKiB("RssAnon:");
  const auto start = std::chrono::steady_clock::now();
  const double cpu = ThreadCpuSeconds();
  DrawnInterface shown(path);
  StartUp run{Seconds(std::chrono::steady_clock::now() - start), ThreadCpuSeconds() - cpu, 0,
              RssKiB() - rss_before, RssKiB("RssAnon:") - anon_before};
  const auto drawn = std::chrono::steady_clock::now();
  shown.ui->CheckConversations();
  run.check_seconds = Seconds(std::chrono::steady_clock::now() - drawn);
  return run;
}

// Start-up to the first frame with 1,000,000 stored messages in 1,000
// conversations against 1,000 in 10, alternately in one run; the ratio of
// the times and the resident growth of each, and of a run on an empty
// database. The first start on each database writes its conversation
// index; its time is reported apart (cold_*), the ratio is of the starts
// after it, as every start after the first one is. Those draw the list kept
// in the index first; the check against the store that follows the first
// frame is timed apart too (*_check_ms).
void BM_StartupLargeVsSmall(benchmark::State& state) {
  logfilter::SetDefaultLevel(logfilter::Level::kError);
  static const std::string kSmall = BuildDb("small.db", 10, 100);
  static const std::string kLarge = BuildDb("large.db", 1000, 1000);
  static const std::string kEmpty = BuildDb("empty.db", 0, 0);
  std::filesystem::remove(server::IndexPathFor(kSmall));
  std::filesystem::remove(server::IndexPathFor(kLarge));
  state.counters["cold_small_ms"] = StartOnce(kSmall).seconds * 1000;
  state.counters["cold_large_ms"] = StartOnce(kLarge).seconds * 1000;
  double small_total = 0, large_total = 0, small_cpu = 0, large_cpu = 0;
  double small_check = 0, large_check = 0;
  StartUp small_max, large_max, empty_max;
  for (auto _ : state) {
    const StartUp s = StartOnce(kSmall);
    const StartUp l = StartOnce(kLarge);
    const StartUp e = StartOnce(kEmpty);
    small_total += s.seconds;
    large_total += l.seconds;
    small_cpu += s.cpu_seconds;
    large_cpu += l.cpu_seconds;
    small_check += s.check_seconds;
    large_check += l.check_seconds;
    for (auto [run, max] : {std::pair{&s, &small_max}, {&l, &large_max}, {&e, &empty_max}}) {
      max->rss_kib = std::max(max->rss_kib, run->rss_kib);
      max->anon_kib = std::max(max->anon_kib, run->anon_kib);
    }
  }
  state.counters["small_ms"] = small_total * 1000 / state.iterations();
  state.counters["large_ms"] = large_total * 1000 / state.iterations();
  state.counters["ratio"] = large_total / small_total;
  state.counters["small_check_ms"] = small_check * 1000 / state.iterations();
  state.counters["large_check_ms"] = large_check * 1000 / state.iterations();
  state.counters["ratio_cpu"] = large_cpu / small_cpu;
  state.counters["small_cpu_ms"] = small_cpu * 1000 / state.iterations();
  state.counters["large_cpu_ms"] = large_cpu * 1000 / state.iterations();
  state.counters["small_rss_kib"] = static_cast<double>(small_max.rss_kib);
  state.counters["large_rss_kib"] = static_cast<double>(large_max.rss_kib);
  state.counters["empty_rss_kib"] = static_cast<double>(empty_max.rss_kib);
  state.counters["large_over_empty_rss_kib"] =
      static_cast<double>(large_max.rss_kib - empty_max.rss_kib);
  state.counters["small_anon_kib"] = static_cast<double>(small_max.anon_kib);
  state.counters["large_anon_kib"] = static_cast<double>(large_max.anon_kib);
}
BENCHMARK(BM_StartupLargeVsSmall)->Unit(benchmark::kMillisecond)->Iterations(20);

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The interface's start-up to its first frame on `path` as the program
// makes it: built, the notifier of received messages made (desktop
// notifications on the bus at `bus`, when given), then drawn: the wall time
// and the CPU time of the starting thread.
std::pair<double, double> FirstFrameSeconds(const std::string& path, const std::string* bus) {
  auto opened = server::OpenMessageStore(path);
  if (!opened.ok()) Die(opened.error().message());
  std::unique_ptr<server::MessageStore> store = std::move(*opened);
  MessageStoreConversations conversations(*store, server::IndexPathFor(path));
  fakes::FakeSender sender;
  auto lines = std::make_shared<logfilter::StatusLines>(12);
  const auto start = std::chrono::steady_clock::now();
  const double cpu = ThreadCpuSeconds();
  Interface::Options options;
  auto screen = std::make_unique<terminal::MemoryScreen>(terminal::Size{100, 40});
  terminal::MemoryScreen* drawn = screen.get();
  options.screen = std::move(screen);
  std::shared_ptr<Interface> ui = Interface::Build(conversations, sender, lines, std::move(options));
  std::unique_ptr<ReceivedNotifier> announce;
  if (bus != nullptr) {
    Interface* shown = ui.get();
    announce = std::make_unique<ReceivedNotifier>(
        notify::Mode::kDesktop, [shown] { return shown->app().screen(); }, nullptr,
        notify::DesktopOptions{.bus_address = *bus, .call_timeout_ms = 500});
  }
  ui->app().Draw();
  const double seconds = Seconds(std::chrono::steady_clock::now() - start);
  const double cpu_seconds = ThreadCpuSeconds() - cpu;
  if (drawn->show_count() != 1) Die("no frame");
  announce.reset();  // waits out the unanswered call, after the timing
  lines->Close();
  ui.reset();
  (void)store->Close();
  return {seconds, cpu_seconds};
}

// Start-up to the first frame with desktop notifications on and a
// notification server that never answers GetCapabilities (its process is
// stopped), against the same start-up without D-Bus, alternately in one
// run, as medians. Nothing on the desktop may hold up the first frame: the
// ratio stays near 1. The notifier's worker thread, which meets the silent
// server, starts beside the first frame; on a machine whose cores are busy
// it takes CPU from the starting thread, so the CPU time of the starting
// thread is reported as well (ratio_cpu).
void BM_FirstFrameWithSilentDesktop(benchmark::State& state) {
  logfilter::SetDefaultLevel(logfilter::Level::kError);
  static const std::string kDb = BuildDb("desktop.db", 10, 100);
  notify::testing::NotificationServer server;
  if (!server.ok()) {
    state.SkipWithError(server.why().c_str());
    return;
  }
  if (::kill(server.pid(), SIGSTOP) != 0) Die("cannot stop the notification server");
  (void)FirstFrameSeconds(kDb, nullptr);  // writes the conversation index
  std::vector<double> plain, silent, plain_cpu, silent_cpu;
  for (auto _ : state) {
    const auto [p, p_cpu] = FirstFrameSeconds(kDb, nullptr);
    const auto [s, s_cpu] = FirstFrameSeconds(kDb, &server.address());
    plain.push_back(p);
    silent.push_back(s);
    plain_cpu.push_back(p_cpu);
    silent_cpu.push_back(s_cpu);
  }
  ::kill(server.pid(), SIGCONT);
  state.counters["without_dbus_ms"] = Median(plain) * 1000;
  state.counters["silent_desktop_ms"] = Median(silent) * 1000;
  state.counters["ratio"] = Median(silent) / Median(plain);
  state.counters["ratio_cpu"] = Median(silent_cpu) / Median(plain_cpu);
}
BENCHMARK(BM_FirstFrameWithSilentDesktop)->Unit(benchmark::kMillisecond)->Iterations(30);

// A database of three conversations: 10 messages (shown at start), 100,
// and 1,000,000; list entries 0, 1 and 2.
const std::string& LongConversationDb() {
  static const std::string kPath = [] {
    std::string p = ScratchDir() + "/long.db";
    auto store = server::OpenMessageStore(p);
    if (!store.ok()) Die(store.error().message());
    AddMessages(**store, "+15550000001", 10);
    AddMessages(**store, "+15550000002", 100);
    AddMessages(**store, "+15550000003", 1'000'000);
    if (Status s = (*store)->Close(); !s.ok()) Die(s.error().message());
    return p;
  }();
  return kPath;
}

struct Opened {
  double open_seconds = 0;           // choosing the entry until its last screen is drawn
  std::vector<double> page_seconds;  // each Page Up until drawn
  // The same in CPU time of the thread: on a machine shared with other work
  // a frame's wall time also holds the time slices the thread waited for.
  std::vector<double> page_cpu_seconds;
};

// Starts the interface on `path`, opens list entry `entry` and pages up
// `pages` times from its end.
Opened OpenAndPageUp(const std::string& path, int entry, int pages) {
  DrawnInterface shown(path);
  Interface& ui = *shown.ui;
  Opened out;
  auto start = std::chrono::steady_clock::now();
  ui.contacts_list().SetCurrentItem(entry);
  ui.app().Draw();
  out.open_seconds = Seconds(std::chrono::steady_clock::now() - start);
  ui.app().SetFocus(&ui.message_table());
  for (int i = 0; i < pages; ++i) {
    start = std::chrono::steady_clock::now();
    const double cpu = ThreadCpuSeconds();
    ui.app().HandleKey(widgets::KeyEvent::Named(widgets::Key::kPgUp));
    ui.app().Draw();
    out.page_cpu_seconds.push_back(ThreadCpuSeconds() - cpu);
    out.page_seconds.push_back(Seconds(std::chrono::steady_clock::now() - start));
  }
  return out;
}

// Opening the conversation of 1,000,000 messages and drawing its last
// screen against the same for the one of 100, alternately, each in a fresh
// interface; then Page Up through 10,000 rows of the long one (each frame)
// against Page Up frames in the short one. The first opening of each writes
// its row layout into the conversation index and is reported apart.
void BM_OpenLongVsShort(benchmark::State& state) {
  logfilter::SetDefaultLevel(logfilter::Level::kError);
  const std::string& path = LongConversationDb();
  std::filesystem::remove(server::IndexPathFor(path));
  state.counters["cold_open_short_ms"] = OpenAndPageUp(path, 1, 0).open_seconds * 1000;
  state.counters["cold_open_long_ms"] = OpenAndPageUp(path, 2, 0).open_seconds * 1000;
  constexpr int kPages = 10'000 / 35 + 1;  // the table shows 35 rows
  std::vector<double> open_short, open_long, page_short, page_long, cpu_short, cpu_long;
  for (auto _ : state) {
    Opened s = OpenAndPageUp(path, 1, kPages);
    Opened l = OpenAndPageUp(path, 2, kPages);
    open_short.push_back(s.open_seconds);
    open_long.push_back(l.open_seconds);
    page_short.insert(page_short.end(), s.page_seconds.begin(), s.page_seconds.end());
    page_long.insert(page_long.end(), l.page_seconds.begin(), l.page_seconds.end());
    cpu_short.insert(cpu_short.end(), s.page_cpu_seconds.begin(), s.page_cpu_seconds.end());
    cpu_long.insert(cpu_long.end(), l.page_cpu_seconds.begin(), l.page_cpu_seconds.end());
  }
  std::sort(page_long.begin(), page_long.end());
  std::sort(cpu_long.begin(), cpu_long.end());
  const double page_short_median = Median(page_short);
  const double cpu_short_median = Median(cpu_short);
  state.counters["page_cpu_short_median_us"] = cpu_short_median * 1e6;
  state.counters["page_cpu_long_median_us"] = Median(cpu_long) * 1e6;
  state.counters["page_cpu_long_max_us"] = cpu_long.back() * 1e6;
  state.counters["page_cpu_ratio_max"] = cpu_long.back() / cpu_short_median;
  state.counters["open_short_us"] = Median(open_short) * 1e6;
  state.counters["open_long_us"] = Median(open_long) * 1e6;
  state.counters["open_ratio"] = Median(open_long) / Median(open_short);
  state.counters["page_short_median_us"] = page_short_median * 1e6;
  state.counters["page_long_median_us"] = Median(page_long) * 1e6;
  state.counters["page_long_p99_us"] = page_long[page_long.size() * 99 / 100] * 1e6;
  state.counters["page_long_max_us"] = page_long.back() * 1e6;
  state.counters["page_ratio_p99"] = page_long[page_long.size() * 99 / 100] / page_short_median;
  state.counters["page_ratio_max"] = page_long.back() / page_short_median;
}
BENCHMARK(BM_OpenLongVsShort)->Unit(benchmark::kMillisecond)->Iterations(5);

// The median time from a push handed to the interface until its line is
// drawn, the interface running on `path` with the pushes' conversation on
// show.
double PushMedianSeconds(const std::string& path, int pushes) {
  auto store = server::OpenMessageStore(path);
  if (!store.ok()) Die(store.error().message());
  MessageStoreConversations conversations(**store);
  fakes::FakeSender sender;
  auto lines = std::make_shared<logfilter::StatusLines>(12);
  std::shared_ptr<Interface> ui;
  std::promise<void> built;
  std::thread loop([&] {
    Interface::Options options;
    options.screen = std::make_unique<terminal::MemoryScreen>(terminal::Size{100, 40});
    options.pushes = &sender.pushes;
    ui = Interface::Build(conversations, sender, lines, std::move(options));
    built.set_value();
    (void)ui->Run();
  });
  built.get_future().wait();
  std::vector<double> samples;
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  for (int i = 0; i < pushes; ++i) {
    const auto start = std::chrono::steady_clock::now();
    // The first conversation of BuildDb's, the one on show (or, in an empty
    // database, the first entry, which shows itself).
    sender.Push("+15550000000", at, "push " + std::to_string(i));
    samples.push_back(Seconds(std::chrono::steady_clock::now() - start));
  }
  ui->app().Stop();
  loop.join();
  lines->Close();
  ui.reset();
  (void)(*store)->Close();
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// Push arrival to its line with 1,000,000 stored messages against an empty
// database, in one run.
void BM_PushLargeVsEmpty(benchmark::State& state) {
  logfilter::SetDefaultLevel(logfilter::Level::kError);
  static const std::string kEmpty = BuildDb("empty.db", 0, 0);
  static const std::string kLarge = BuildDb("large.db", 1000, 1000);
  double empty_us = 0, large_us = 0;
  for (auto _ : state) {
    empty_us += PushMedianSeconds(kEmpty, 500) * 1e6;
    large_us += PushMedianSeconds(kLarge, 500) * 1e6;
  }
  state.counters["empty_median_us"] = empty_us / state.iterations();
  state.counters["large_median_us"] = large_us / state.iterations();
  state.counters["ratio"] = large_us / empty_us;
}
BENCHMARK(BM_PushLargeVsEmpty)->Unit(benchmark::kMillisecond)->Iterations(3);

// A push handed to the interface by the endpoint (the client's callback)
// until its line is drawn, the loop otherwise idle. The median is reported.
void BM_PushToScreen(benchmark::State& state) {
  logfilter::SetDefaultLevel(logfilter::Level::kError);  // no trace lines
  fakes::Harness h({100, 40});
  for (int i = 0; i < 50; ++i) {
    h.store.Add("5550001", fakes::Record("5550001", "earlier " + std::to_string(i), i, false));
  }
  h.Start();
  std::vector<double> samples;
  int n = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    h.sender.Push("5550001", h.now, "push " + std::to_string(++n));
    const double took = Seconds(std::chrono::steady_clock::now() - start);
    samples.push_back(took);
    state.SetIterationTime(took);
  }
  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) state.counters["median_us"] = samples[samples.size() / 2] * 1e6;
  (void)h.Stop();
}
BENCHMARK(BM_PushToScreen)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

// 1,000 contacts of two numbers each, as a phone exports them; the numbers
// +1555000NNNN are the first of each card.
contacts::AddressBook ThousandContacts() {
  std::string text;
  char card[256];
  for (int i = 0; i < 1000; ++i) {
    std::snprintf(
        card, sizeof card,
        "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Contact Nu\r\n mber %d\r\nTEL;TYPE=CELL:+1 555 000 %04d\r\n"
        "TEL;TYPE=HOME:(212) 555-%04d\r\nEND:VCARD\r\n",
        i, i, i);
    text += card;
  }
  Result<std::vector<contacts::Card>> cards = contacts::ParseVCards(text);
  if (!cards.ok() || cards->size() != 1000) Die("the address book did not parse");
  contacts::AddressBook book;
  for (const contacts::Card& c : *cards) book.Add(c);
  return book;
}

// A push until its line is drawn, with and without an address book of 1,000
// contacts behind the names, alternately on two interfaces with the same 30
// conversations (20 numbers in the book, 10 not); the pushes go round the
// conversations. Reported: both medians and their ratio.
void BM_PushToScreenWithAddressBook(benchmark::State& state) {
  logfilter::SetDefaultLevel(logfilter::Level::kError);
  auto book = std::make_shared<const contacts::AddressBook>(ThousandContacts());
  auto names = std::make_shared<contacts::NameCache>(*book);
  fakes::Harness plain({100, 40}), named({100, 40});
  std::vector<std::string> numbers;
  for (int c = 0; c < 30; ++c) {
    char number[16];
    std::snprintf(number, sizeof number, c < 20 ? "+1555000%04d" : "+1666000%04d", c * 37);
    numbers.push_back(number);
  }
  for (fakes::Harness* h : {&plain, &named}) {
    for (const std::string& number : numbers) {
      for (int i = 0; i < 10; ++i) {
        h->store.Add(server::NormalizeNumber(number),
                     fakes::Record(number, "earlier " + std::to_string(i), i, false));
      }
    }
  }
  named.display_name = [book, names](std::string_view number) { return names->NameFor(number); };
  plain.Start();
  named.Start();
  std::vector<double> plain_samples, named_samples;
  int n = 0;
  for (auto _ : state) {
    const std::string& from = numbers[n % numbers.size()];
    const std::string text = "push " + std::to_string(++n);
    auto start = std::chrono::steady_clock::now();
    plain.sender.Push(from, plain.now, text);
    plain_samples.push_back(Seconds(std::chrono::steady_clock::now() - start));
    start = std::chrono::steady_clock::now();
    named.sender.Push(from, named.now, text);
    const double took = Seconds(std::chrono::steady_clock::now() - start);
    named_samples.push_back(took);
    state.SetIterationTime(took);
  }
  std::sort(plain_samples.begin(), plain_samples.end());
  std::sort(named_samples.begin(), named_samples.end());
  if (!plain_samples.empty()) {
    const double plain_median = plain_samples[plain_samples.size() / 2];
    const double named_median = named_samples[named_samples.size() / 2];
    state.counters["median_us_without_book"] = plain_median * 1e6;
    state.counters["median_us_with_book"] = named_median * 1e6;
    state.counters["ratio"] = named_median / plain_median;
  }
  (void)plain.Stop();
  (void)named.Stop();
}
BENCHMARK(BM_PushToScreenWithAddressBook)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(2000);

// A phone that takes each request and answers only when told: a send that
// hangs for as long as the benchmark wants.
class HangingPhone : public outbox::Phone {
 public:
  restsms::SendAttempt Send(const std::string&, const std::string&) override {
    MutexLock lock(mu_);
    holding_ = true;
    changed_.NotifyAll();
    while (!release_) changed_.Wait(mu_);
    release_ = false;
    holding_ = false;
    return {restsms::SendOutcome::kAccepted, "", "http://phone/send"};
  }
  bool Rediscover() override { return false; }

  // Waits until a request is held.
  void WaitHolding() {
    MutexLock lock(mu_);
    while (!holding_) changed_.Wait(mu_);
  }
  // Answers the held request.
  void Answer() {
    MutexLock lock(mu_);
    release_ = true;
    changed_.NotifyAll();
  }

 private:
  Mutex mu_;
  CondVar changed_;
  bool holding_ GUARDED_BY(mu_) = false;
  bool release_ GUARDED_BY(mu_) = false;
};

// Keys typed into "Text: ", each until its frame is drawn, while the phone
// holds a send request open, against the same keys with the outbox idle,
// alternately in each iteration. The interface runs its loop with a real
// outbox and sender thread (files in memory); the send's own lines are
// drawn before the keys are timed.
void BM_KeysDuringHangingSend(benchmark::State& state) {
  logfilter::SetDefaultLevel(logfilter::Level::kError);
  constexpr int kKeys = 50;
  HangingPhone phone;
  outbox::MemoryFiles files;
  outbox::OutboxOptions o;
  o.path = "/keys.outbox";
  o.phone = &phone;
  o.files = &files;
  std::unique_ptr<outbox::Outbox> box = outbox::Outbox::Open(std::move(o));
  box->Start();
  fakes::Harness h({100, 40});
  for (int i = 0; i < 50; ++i) {
    h.store.Add("5550001", fakes::Record("5550001", "earlier " + std::to_string(i), i, false));
  }
  h.outbox = box.get();
  h.Start();
  h.Focus(h.ui->text_field());
  const auto type_keys = [&h](std::vector<double>& samples) {
    h.OnLoop([&h] { h.ui->text_field().SetText(""); });
    for (int k = 0; k < kKeys; ++k) {
      const auto start = std::chrono::steady_clock::now();
      h.Press(widgets::KeyEvent::Char(static_cast<char32_t>('a' + k % 26)));
      samples.push_back(Seconds(std::chrono::steady_clock::now() - start));
    }
  };
  std::vector<double> idle, hanging;
  for (auto _ : state) {
    type_keys(idle);
    if (!box->Add("5550001", "a send the phone holds").ok()) Die("outbox add failed");
    phone.WaitHolding();
    h.Sync();  // the line's "sending" is drawn
    type_keys(hanging);
    phone.Answer();
    while (!box->Snapshot().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    h.Sync();  // the accepted line is drawn
  }
  const double idle_median = Median(idle);
  const double hanging_median = Median(hanging);
  state.counters["idle_median_us"] = idle_median * 1e6;
  state.counters["hanging_median_us"] = hanging_median * 1e6;
  state.counters["ratio"] = hanging_median / idle_median;
  (void)h.Stop();
  box->Stop();
}
BENCHMARK(BM_KeysDuringHangingSend)->Unit(benchmark::kMillisecond)->Iterations(20);

// An address book of `cards` cards of two numbers each, named as people are.
std::shared_ptr<const contacts::AddressBook> PeopleBook(int cards) {
  static const char* const kGiven[] = {"Anna", "Jürgen", "Élodie", "Kenji", "Maria", "Owen"};
  static const char* const kFamily[] = {"Müller", "Dupont", "Sato", "Smith", "García", "Nowak"};
  auto book = std::make_shared<contacts::AddressBook>();
  for (int i = 0; i < cards; ++i) {
    char home[32];
    char cell[32];
    std::snprintf(cell, sizeof cell, "+1 555 %03d %04d", i % 1000, i);
    std::snprintf(home, sizeof home, "(212) 555-%04d", i);
    contacts::Card card;
    card.name = std::string(kGiven[i % 6]) + " " + kFamily[(i / 6) % 6] + " " + std::to_string(i);
    card.numbers = {cell, home};
    card.number_types = {"cell", "home"};
    book->Add(card);
  }
  return book;
}

// An address book of 5,000 cards of two numbers each; the first numbers of
// every other card up to the 1,000th are those of the benchmark database's
// conversations, written as a phone exports them, so half the list is named.
std::shared_ptr<const contacts::AddressBook> BookForTheDb() {
  auto book = std::make_shared<contacts::AddressBook>();
  for (int i = 0; i < 5000; ++i) {
    const int listed = i * 7919 % 10'000'000;  // as BuildDb numbers conversation i
    char cell[32];
    char home[32];
    if (i < kConversations && i % 2 == 0) {
      std::snprintf(cell, sizeof cell, "+1 555 %03d %04d", listed / 10000, listed % 10000);
    } else {
      std::snprintf(cell, sizeof cell, "+1 556 %03d %04d", i / 10000, i % 10000);
    }
    std::snprintf(home, sizeof home, "(212) 555-%04d", i);
    book->Add(contacts::Card{.name = "Person " + std::to_string(i), .numbers = {cell, home}});
  }
  return book;
}

// Loading the list of 1,000 conversations (100,000 messages) until the
// first frame, with the names of a 5,000-card address book known from the
// start (asked through a NameCache, as the program asks), against the same
// load without names, on the same database with its conversation index
// kept; the two take turns going first, so that neither always follows the
// other's writing of the index. Reported: the medians of the wall and of the
// loading thread's CPU times and their ratios (target 1.2).
void BM_ListLoadWithAddressBook(benchmark::State& state) {
  logfilter::SetDefaultLevel(logfilter::Level::kError);
  const std::string& path = DbPath();
  auto book = BookForTheDb();
  { DrawnInterface warm(path); }  // writes the conversation index
  std::vector<double> plain, named, plain_cpu, named_cpu;
  const auto load = [&](bool with_names) {
    DisplayNameFunc names;
    if (with_names) {
      // A fresh cache per load: each number is looked up in the book once.
      auto cache = std::make_shared<contacts::NameCache>(*book);
      names = [book, cache](std::string_view number) { return cache->NameFor(number); };
    }
    const auto start = std::chrono::steady_clock::now();
    const double cpu = ThreadCpuSeconds();
    DrawnInterface shown(path, std::move(names));
    (with_names ? named_cpu : plain_cpu).push_back(ThreadCpuSeconds() - cpu);
    (with_names ? named : plain).push_back(Seconds(std::chrono::steady_clock::now() - start));
    const bool labelled = shown.ui->contacts_list().main_text(0).rfind("Person ", 0) == 0;
    if (labelled != with_names) Die("names");
  };
  int n = 0;
  for (auto _ : state) {
    const bool names_first = n++ % 2 == 0;
    load(names_first);
    load(!names_first);
  }
  state.counters["without_book_ms"] = Median(plain) * 1e3;
  state.counters["with_book_ms"] = Median(named) * 1e3;
  state.counters["ratio"] = Median(named) / Median(plain);
  state.counters["ratio_cpu"] = Median(named_cpu) / Median(plain_cpu);
}
BENCHMARK(BM_ListLoadWithAddressBook)->Unit(benchmark::kMillisecond)->Iterations(20);

// A name typed into "Tel: " over an address book of 5,000 cards, each key
// until its frame (with the offers) is drawn, against the same keys typed
// into the empty field of an interface without an address book,
// alternately. Reported: both medians and their ratio (target 1.2).
void BM_NameSearchKeyToFrame(benchmark::State& state) {
  logfilter::SetDefaultLevel(logfilter::Level::kError);
  auto book = PeopleBook(5000);
  auto search = std::make_shared<const contacts::NameSearch>(*book);
  fakes::Harness plain({100, 40}), named({100, 40});
  named.contacts = std::make_shared<ContactDirectory>();
  named.contacts->Set([book, search](std::string_view query, size_t limit) {
    std::vector<ContactOffer> offers;
    for (contacts::ContactMatch& m : search->Find(query, limit)) {
      offers.push_back({std::move(m.name), std::move(m.number), std::move(m.type)});
    }
    return offers;
  });
  for (fakes::Harness* h : {&plain, &named}) {
    for (int i = 0; i < 20; ++i) {
      h->store.Add("5550001", fakes::Record("5550001", "earlier " + std::to_string(i), i, false));
    }
    h->Start();
    h->Focus(h->ui->tel_field());
  }
  const std::string name = "mull";
  const auto type_name = [&name](fakes::Harness& h, std::vector<double>& samples) {
    h.OnLoop([&h] { h.ui->tel_field().SetText(""); });
    for (char c : name) {
      const auto start = std::chrono::steady_clock::now();
      h.Press(widgets::KeyEvent::Char(static_cast<char32_t>(c)));
      samples.push_back(Seconds(std::chrono::steady_clock::now() - start));
    }
  };
  std::vector<double> empty, searched;
  for (auto _ : state) {
    type_name(plain, empty);
    type_name(named, searched);
  }
  const double empty_median = Median(empty);
  const double searched_median = Median(searched);
  state.counters["empty_median_us"] = empty_median * 1e6;
  state.counters["search_median_us"] = searched_median * 1e6;
  state.counters["ratio"] = searched_median / empty_median;
  (void)plain.Stop();
  (void)named.Stop();
}
BENCHMARK(BM_NameSearchKeyToFrame)->Unit(benchmark::kMillisecond)->Iterations(50);
// An interface on an in-memory screen, driven on the calling thread: a key
// is handled and the frame drawn and shown, as the event loop does it.
struct KeyFrame {
  explicit KeyFrame(const std::string& text) {
    Interface::Options options;
    options.screen = std::make_unique<terminal::MemoryScreen>(terminal::Size{100, 40});
    store.Add("5550001", fakes::Record("5550001", "hello", 1700000000000, false));
    ui = Interface::Build(store, sender, nullptr, std::move(options));
    ui->app().SetFocus(&ui->text_field());
    ui->text_field().SetText(text);
    ui->app().Draw();
  }
  void TypeAndErase() {
    ui->app().HandleKey(widgets::KeyEvent::Char(U'x'));
    ui->app().Draw();
    ui->app().HandleKey(widgets::KeyEvent::Named(widgets::Key::kBackspace2));
    ui->app().Draw();
  }
  fakes::FakeStore store;
  fakes::FakeSender sender;
  std::shared_ptr<Interface> ui;
};

void BM_TextKeyLongVsEmpty(benchmark::State& state) {
  logfilter::SetDefaultLevel(logfilter::Level::kError);
  // Words with a few letters outside the GSM alphabet, so the counter
  // counts in UCS-2 the whole way.
  std::string text;
  while (text.size() < 1000) text += "Grüße aus Łódź, ";
  text.resize(1000);
  KeyFrame empty("");
  KeyFrame full(text);
  using Clock = std::chrono::steady_clock;
  Clock::duration empty_time{}, full_time{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    empty.TypeAndErase();
    auto t1 = Clock::now();
    full.TypeAndErase();
    auto t2 = Clock::now();
    empty_time += t1 - t0;
    full_time += t2 - t1;
  }
  state.counters["empty_us"] =
      std::chrono::duration<double, std::micro>(empty_time).count() / 2 / state.iterations();
  state.counters["full_us"] =
      std::chrono::duration<double, std::micro>(full_time).count() / 2 / state.iterations();
  state.counters["ratio"] =
      static_cast<double>(full_time.count()) / static_cast<double>(empty_time.count());
}
BENCHMARK(BM_TextKeyLongVsEmpty);

}  // namespace
}  // namespace ruvo::gui
