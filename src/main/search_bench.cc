// BM_Search: `ruvo search` over 1,000 conversations of 1,000 messages
// against `grep -F -i -c` over the JSON Lines export of the same history
// (the export written beforehand, untimed), both in fresh processes, timed
// from start to exit on the wall clock (the best of the runs). The index
// beside the database is brought up to date once before timing, as the
// first search (or a running interface) leaves it.
//
// Counters: grep_rare_s, search_rare_s and rare_ratio (a word in 10
// messages, target <= 1.0); grep_common_s, search_common_s and
// common_ratio (a word in 10,000 messages, all printed, target <= 1.5);
// *_rss_MiB, the growth of the search's peak resident memory, the mapped
// pages of the database and the index included (target <= 32: it bounds
// the private memory a search adds), and *_anon_MiB, its heap as sampled
// while the results are printed.
//
// BM_SearchPanel: "/" in an interface (an in-memory screen, its loop on a
// thread as it runs) over the same history, the store open as a running
// interface holds it. first_screen_s: from the rare word put into
// "Search: " to the frame that shows its results (the best of the runs),
// against search_rare_s, `ruvo search` for it as BM_Search times it, in the
// same run: first_ratio (target <= 1.5). idle_key_us and busy_key_us: a
// key typed into "Search: " until its frame is drawn, with no search
// running and while one reads every text (a word found nowhere, which
// takes nowhere_search_ms), medians: key_ratio (target <= 1.2).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gui/test_support.h"
#include "logfilter/logger.h"
#include "main/scripting.h"
#include "search/search.h"
#include "server/message_store.h"

extern char** environ;

namespace ruvo::entry {
namespace {

constexpr int kConversations = 1000;
constexpr int kMessagesEach = 1000;
constexpr int kRuns = 5;
constexpr char kRare[] = "quokka";
constexpr char kCommon[] = "Kumquat";

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "ruvo_main_bench: %s\n", what.c_str());
  std::exit(1);  // NOLINT(concurrency-mt-unsafe): a fatal error ends the run
}

double Now() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

int64_t StatusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.starts_with(prefix)) return std::strtoll(line.c_str() + prefix.size(), nullptr, 10);
  }
  return -1;
}

struct Fixture {
  std::string dir;
  std::string db;
  std::string export_path;
};

const Fixture& History() {
  static const Fixture* fixture = [] {
    // RUVO_SEARCH_BENCH_DIR keeps the history (made once) in a folder of
    // the caller's, for profiling one side again and again.
    const char* kept = std::getenv("RUVO_SEARCH_BENCH_DIR");  // NOLINT(concurrency-mt-unsafe)
    std::string pattern =
        kept != nullptr
            ? std::string(kept)
            : (std::filesystem::temp_directory_path() / "ruvo-search-bench-XXXXXX").string();
    if (kept == nullptr && ::mkdtemp(pattern.data()) == nullptr) Die("mkdtemp failed");
    auto* f = new Fixture{pattern, pattern + "/ruvo.db", pattern + "/export.jsonl"};
    if (kept == nullptr) {
      std::atexit([] { std::filesystem::remove_all(History().dir); });
    } else if (std::filesystem::exists(f->export_path)) {
      return f;
    }
    std::filesystem::create_directories(pattern);
    auto store = server::OpenMessageStore(f->db);
    if (!store.ok()) Die(store.error().message());
    static const char* const kWords[] = {"ok",      "see you at", "<b>",         "the",
                                         "meeting", "&",          "tomorrow",    "\xF0\x9F\x98\x80",
                                         "call me", "\"quoted\"", "line\nbreak", "fine,",
                                         "Café",    "straße",     "dinner",      "running late"};
    for (int c = 0; c < kConversations; ++c) {
      char number[16];
      std::snprintf(number, sizeof number, "+1555%07d", c * 7919 % 10'000'000);
      Status s = (*store)->db().Update([&](kvstore::Tx& tx) -> Status {
        auto bucket = tx.CreateBucketIfNotExists(server::NormalizeNumber(number));
        if (!bucket.ok()) return bucket.error();
        for (int i = 0; i < kMessagesEach; ++i) {
          const int n = c * kMessagesEach + i;
          std::mt19937 rng(static_cast<uint32_t>(n));
          server::MessageRecord m;
          m.from = number;
          const int words = 3 + static_cast<int>(rng() % 15);
          for (int w = 0; w < words; ++w) {
            if (w > 0) m.text.push_back(' ');
            m.text.append(kWords[rng() % std::size(kWords)]);
          }
          if (n % 100 == 42) m.text.append(" kumquat pie");
          if (n % 100'000 == 77) m.text.append(" a QUOKKA!");
          m.received_stamp = 1'700'000'000'000 + int64_t(i) * 60'000 - int64_t(rng() % 4) * 45'000;
          m.sent = (rng() & 1) != 0;
          auto seq = (*bucket)->NextSequence();
          if (!seq.ok()) return seq.error();
          if (Status put = (*bucket)->Put(server::RecordKey(*seq), server::EncodeMessage(m));
              !put.ok()) {
            return put;
          }
        }
        return OkStatus();
      });
      if (!s.ok()) Die(s.error().message());
    }
    std::FILE* out = std::fopen(f->export_path.c_str(), "w");
    if (out == nullptr) Die("cannot write the export");
    Status exported = WriteExport(**store, ExportFormat::kJsonLines, {}, [&](std::string_view b) {
      return std::fwrite(b.data(), 1, b.size(), out) == b.size();
    });
    std::fclose(out);
    if (!exported.ok()) Die(exported.error().message());
    // The index, as the first search leaves it.
    if (auto n =
            WriteSearch(**store, f->db, kRare, {}, {}, false, [](std::string_view) { return true; });
        !n.ok()) {
      Die(n.error().message());
    }
    if (Status s = (*store)->Close(); !s.ok()) Die(s.error().message());
    return f;
  }();
  return *fixture;
}

struct Measured {
  double seconds = 0;
  uint64_t count = 0;
  double anon_mib = 0;
  double rss_mib = 0;
};

// `grep -F -i -c WORD EXPORT` with its count.
Measured Grep(const std::string& word) {
  int fds[2];
  if (::pipe(fds) != 0) Die("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<std::string> args = {"grep", "-F", "-i", "-c", word, History().export_path};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string locale = "LC_ALL=C.UTF-8";
  char* env[] = {locale.data(), nullptr};
  const double start = Now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "grep", &actions, nullptr, argv.data(), env) != 0) Die("no grep");
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  Measured m;
  m.seconds = Now() - start;
  m.count = std::strtoull(out.c_str(), nullptr, 10);
  return m;
}

int64_t g_anon_peak = 0;

// What `ruvo search WORD` does without a running interface, in a fresh
// process: open the database to read, search, print to /dev/null.
Measured Search(const std::string& word) {
  int fds[2];
  if (::pipe(fds) != 0) Die("pipe failed");
  const double start = Now();
  const pid_t child = ::fork();
  if (child < 0) Die("fork failed");
  if (child == 0) {
    ::close(fds[0]);
    std::ofstream("/proc/self/clear_refs") << "5";  // peak := now
    const int64_t rss_before = StatusKiB("VmRSS");
    const int64_t anon_before = StatusKiB("RssAnon");
    g_anon_peak = anon_before;
    auto store = server::OpenMessageStoreReadOnly(History().db);
    if (!store.ok() || *store == nullptr) Die("cannot open the database");
    std::FILE* out = std::fopen("/dev/null", "w");
    uint64_t lines = 0;
    auto found = WriteSearch(**store, History().db, word, {}, {}, false, [&](std::string_view b) {
      lines += static_cast<uint64_t>(std::count(b.begin(), b.end(), '\n'));
      g_anon_peak = std::max(g_anon_peak, StatusKiB("RssAnon"));
      return std::fwrite(b.data(), 1, b.size(), out) == b.size();
    });
    std::fclose(out);
    if (!found.ok()) Die(found.error().message());
    Measured m;
    m.count = lines;
    m.anon_mib = double(std::max(g_anon_peak, StatusKiB("RssAnon")) - anon_before) / 1024.0;
    m.rss_mib = double(StatusKiB("VmHWM") - rss_before) / 1024.0;
    const bool sent = ::write(fds[1], &m, sizeof m) == static_cast<ssize_t>(sizeof m);
    ::_exit(sent ? 0 : 1);
  }
  ::close(fds[1]);
  Measured m;
  const bool got = ::read(fds[0], &m, sizeof m) == static_cast<ssize_t>(sizeof m);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  m.seconds = Now() - start;
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) Die("a search failed");
  return m;
}

double SecondsOf(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

Measured Best(const std::function<Measured()>& run) {
  Measured best;
  best.seconds = 1e9;
  for (int i = 0; i < kRuns; ++i) {
    Measured m = run();
    if (m.seconds < best.seconds) best = m;
  }
  return best;
}

void BM_Search(benchmark::State& state) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread yet
  ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  ::tzset();
  History();
  Measured grep_rare, grep_common, rare, common;
  for (auto _ : state) {
    grep_rare = Best([] { return Grep(kRare); });
    rare = Best([] { return Search(kRare); });
    grep_common = Best([] { return Grep(kCommon); });
    common = Best([] { return Search(kCommon); });
  }
  state.counters["grep_rare_s"] = grep_rare.seconds;
  state.counters["search_rare_s"] = rare.seconds;
  state.counters["rare_ratio"] = rare.seconds / grep_rare.seconds;
  state.counters["grep_common_s"] = grep_common.seconds;
  state.counters["search_common_s"] = common.seconds;
  state.counters["common_ratio"] = common.seconds / grep_common.seconds;
  state.counters["rare_anon_MiB"] = rare.anon_mib;
  state.counters["common_anon_MiB"] = common.anon_mib;
  state.counters["rare_rss_MiB"] = rare.rss_mib;
  state.counters["common_rss_MiB"] = common.rss_mib;
  state.counters["common_found"] = double(common.count);
  if (rare.count != grep_rare.count || common.count != grep_common.count) {
    state.SkipWithError("search and grep found different numbers of messages");
  }
}
BENCHMARK(BM_Search)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_SearchPanel(benchmark::State& state) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread yet
  ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  ::tzset();
  logfilter::SetDefaultLevel(logfilter::Level::kError);
  const Fixture& history = History();
  const Measured baseline = Best([] { return Search(kRare); });

  auto store = server::OpenMessageStore(history.db);
  if (!store.ok()) Die(store.error().message());
  server::MessageStore& db = **store;
  gui::fakes::Harness h({100, 40});
  h.search = [&db, &history](const std::string& typed, std::stop_token stop,
                             const std::function<bool(std::span<const search::Found>)>& found) {
    search::SearchRequest request;
    request.query = search::ParseQuery(typed);
    Result<uint64_t> n = search::SearchMessages(db, history.db, request, stop, found);
    return n.ok() ? OkStatus() : Status(n.error());
  };
  h.Start();
  h.Press(widgets::KeyEvent::Char(U'/'));
  gui::SearchPanel* panel = h.ui->search_panel();
  if (panel == nullptr || h.focus() != &panel->field()) Die("\"/\" opened no search");
  using Clock = std::chrono::steady_clock;
  // Asks the loop until `done` holds there (the frame of what it waits for
  // is drawn by then).
  const auto wait_for = [&h](const std::function<bool()>& done) {
    for (bool met = false; !met; std::this_thread::sleep_for(std::chrono::microseconds(100))) {
      h.OnLoop([&] { met = done(); });
    }
  };
  const auto put = [&h, panel](const std::string& text) {
    h.OnLoop([panel, text] { panel->field().SetText(text); });
  };

  constexpr char kNowhere[] = "xqzjv";
  constexpr int kKeys = 40;
  double first_screen = 1e9;
  double nowhere_search = 1e9;
  std::vector<double> idle, busy;
  for (auto _ : state) {
    for (int run = 0; run < kRuns; ++run) {
      put("");
      const auto start = Clock::now();
      put(kRare);
      wait_for([panel] { return !panel->results().empty(); });
      first_screen = std::min(first_screen, SecondsOf(Clock::now() - start));
      wait_for([panel] { return !panel->searching(); });
      if (panel->results().size() != baseline.count) Die("the panel found another number");
    }
    for (int k = 0; k < kKeys; ++k) {
      const auto key = widgets::KeyEvent::Char(static_cast<char32_t>(U'a' + k % 26));
      // Idle: the search of the text has ended.
      auto start = Clock::now();
      put(kNowhere);
      wait_for([panel] { return !panel->searching(); });
      nowhere_search = std::min(nowhere_search, SecondsOf(Clock::now() - start));
      start = Clock::now();
      h.Press(key);
      idle.push_back(SecondsOf(Clock::now() - start));
      // Busy: the key arrives while the search reads the texts.
      put(kNowhere);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      start = Clock::now();
      h.Press(key);
      busy.push_back(SecondsOf(Clock::now() - start));
    }
  }
  state.counters["search_rare_s"] = baseline.seconds;
  state.counters["first_screen_s"] = first_screen;
  state.counters["first_ratio"] = first_screen / baseline.seconds;
  state.counters["nowhere_search_ms"] = nowhere_search * 1e3;
  state.counters["idle_key_us"] = Median(idle) * 1e6;
  state.counters["busy_key_us"] = Median(busy) * 1e6;
  state.counters["key_ratio"] = Median(busy) / Median(idle);
  (void)h.Stop();
}
BENCHMARK(BM_SearchPanel)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace ruvo::entry
