// BM_Export: `ruvo export` (JSON Lines and CSV, output to /dev/null) over
// 1,000 conversations of 1,000 messages against the store's own load of the
// same data (GetConversations plus GetConversation for every name, which is
// what the interface does at start). Each side runs in a fresh process that
// opens the database untimed. Counters: load_s, jsonl_s, csv_s, the ratios
// jsonl_ratio and csv_ratio (export / load, target <= 1.5), and the memory
// each adds: *_peak_MiB (peak resident, file pages of the mapping included)
// and *_anon_MiB (peak heap; constant for the export, however large the
// database).
//
// Times are the measuring thread's CPU time, steadier than the wall clock
// on a shared machine.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "main/scripting.h"
#include "server/message_store.h"

namespace ruvo::entry {
namespace {

constexpr int kConversations = 1000;
constexpr int kMessagesEach = 1000;

double ThreadSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "ruvo_main_bench: %s\n", what.c_str());
  std::exit(1);  // NOLINT(concurrency-mt-unsafe): a fatal error ends the run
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

const std::string& DatabasePath() {
  static const std::string* path = [] {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "ruvo-export-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) Die("mkdtemp failed");
    auto* p = new std::string(pattern + "/ruvo.db");
    std::atexit(
        [] { std::filesystem::remove_all(std::filesystem::path(DatabasePath()).parent_path()); });
    auto store = server::OpenMessageStore(*p);
    if (!store.ok()) Die(store.error().message());
    static const char* const kWords[] = {"ok",      "see you at", "<b>",         "the",
                                         "meeting", "&",          "tomorrow",    "\xF0\x9F\x98\x80",
                                         "call me", "\"quoted\"", "line\nbreak", "fine,"};
    for (int c = 0; c < kConversations; ++c) {
      char number[16];
      std::snprintf(number, sizeof number, "+1555%07d", c * 7919 % 10'000'000);
      std::vector<server::MessageRecord> records(kMessagesEach);
      for (int i = 0; i < kMessagesEach; ++i) {
        std::mt19937 rng(static_cast<uint32_t>(c * kMessagesEach + i));
        server::MessageRecord& m = records[static_cast<size_t>(i)];
        m.from = number;
        const int words = 3 + static_cast<int>(rng() % 15);
        for (int w = 0; w < words; ++w) {
          if (w > 0) m.text.push_back(' ');
          m.text.append(kWords[rng() % std::size(kWords)]);
        }
        m.received_stamp = 1'700'000'000'000 + int64_t(i) * 60'000 - int64_t(rng() % 4) * 45'000;
        m.sent = (rng() & 1) != 0;
      }
      if (Status s = (*store)->RecordMessages(records); !s.ok()) Die(s.error().message());
    }
    if (Status s = (*store)->Close(); !s.ok()) Die(s.error().message());
    return p;
  }();
  return *path;
}

// The largest heap an export saw while running (in its own process).
int64_t g_anon_peak = 0;

struct Measured {
  double seconds = 0;
  double peak_mib = 0;
  double anon_mib = 0;
  uint64_t records = 0;
};

// Runs `work` on a freshly opened store in a child process.
Measured InChild(const std::function<uint64_t(server::MessageStore&)>& work) {
  int fds[2];
  if (::pipe(fds) != 0) Die("pipe failed");
  const pid_t child = ::fork();
  if (child < 0) Die("fork failed");
  if (child == 0) {
    ::close(fds[0]);
    auto store = server::OpenMessageStore(DatabasePath());
    if (!store.ok()) Die(store.error().message());
    std::ofstream("/proc/self/clear_refs") << "5";  // peak := now
    const int64_t before = StatusKiB("VmRSS");
    const int64_t anon_before = StatusKiB("RssAnon");
    const double start = ThreadSeconds();
    Measured m;
    m.records = work(**store);
    m.seconds = ThreadSeconds() - start;
    m.peak_mib = double(StatusKiB("VmHWM") - before) / 1024.0;
    // The load holds everything at its end; the export samples its heap
    // while it runs.
    m.anon_mib = double(std::max(StatusKiB("RssAnon"), g_anon_peak) - anon_before) / 1024.0;
    const bool sent = ::write(fds[1], &m, sizeof m) == static_cast<ssize_t>(sizeof m);
    ::_exit(sent ? 0 : 1);
  }
  ::close(fds[1]);
  Measured m;
  const bool got = ::read(fds[0], &m, sizeof m) == static_cast<ssize_t>(sizeof m);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) Die("a measurement failed");
  return m;
}

uint64_t Load(server::MessageStore& store) {
  std::vector<std::vector<server::MessageRecord>> loaded;
  uint64_t records = 0;
  for (const std::string& name : store.GetConversations()) {
    loaded.push_back(store.GetConversation(name));
    records += loaded.back().size();
  }
  benchmark::DoNotOptimize(loaded);
  return records;
}

uint64_t Export(server::MessageStore& store, ExportFormat format) {
  std::FILE* out = std::fopen("/dev/null", "w");
  if (out == nullptr) Die("cannot open /dev/null");
  uint64_t lines = 0;
  int pieces = 0;
  Status s = WriteExport(store, format, {}, [&](std::string_view bytes) {
    for (char c : bytes) lines += c == '\n';
    if (++pieces % 16 == 0) g_anon_peak = std::max(g_anon_peak, StatusKiB("RssAnon"));
    return std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  });
  std::fclose(out);
  if (!s.ok()) Die(s.error().message());
  return lines;
}

void BM_Export(benchmark::State& state) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread yet
  ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  ::tzset();
  DatabasePath();
  double load = 0, jsonl = 0, csv = 0;
  Measured l, j, c;
  for (auto _ : state) {
    l = InChild(Load);
    j = InChild([](server::MessageStore& s) { return Export(s, ExportFormat::kJsonLines); });
    c = InChild([](server::MessageStore& s) { return Export(s, ExportFormat::kCsv); });
    load += l.seconds;
    jsonl += j.seconds;
    csv += c.seconds;
  }
  const double n = double(state.iterations());
  state.counters["load_s"] = load / n;
  state.counters["jsonl_s"] = jsonl / n;
  state.counters["csv_s"] = csv / n;
  state.counters["jsonl_ratio"] = jsonl / load;
  state.counters["csv_ratio"] = csv / load;
  state.counters["load_peak_MiB"] = l.peak_mib;
  state.counters["jsonl_peak_MiB"] = j.peak_mib;
  state.counters["csv_peak_MiB"] = c.peak_mib;
  state.counters["load_anon_MiB"] = l.anon_mib;
  state.counters["jsonl_anon_MiB"] = j.anon_mib;
  state.counters["csv_anon_MiB"] = c.anon_mib;
  state.counters["records"] = double(l.records);
  if (l.records != uint64_t(kConversations) * kMessagesEach || j.records != l.records ||
      c.records < l.records) {
    state.SkipWithError("not every record was read");
  }
}
BENCHMARK(BM_Export)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace ruvo::entry
