// Benchmarks of the store against baselines measured in the same run:
//
//   BM_StartupLoad   GetConversations plus GetConversation for every name over
//                    1,000 conversations of 1,000 messages, against the same
//                    records kept in SQLite (one table, the stored JSON text per
//                    row, read back in key order and decoded with the same
//                    decoder). Counters: ours_s, sqlite_s, ratio (ours / SQLite,
//                    target <= 1.0), the peak resident memory each load adds
//                    (*_peak_MiB; ours includes the file pages it maps) and
//                    the heap it holds at its end (*_anon_MiB).
//   BM_LogWrite      Write into a full 1101-line window against Write into a
//                    small log bucket, with syncing off so that page work, not
//                    the disk, is compared. Two small buckets: an inline one
//                    (at most 10 lines, stored inside its parent's page) and a
//                    paged one (100 to 200 lines). Counters: *_us per Write,
//                    ratio_inline and ratio_paged (full / small, target
//                    <= 1.2), *_pages (pages written per Write), and
//                    ratio_walk: a prune that walks the whole window against
//                    ours.
//   BM_PushRepeatCheck ProcessRaw of a new push into a conversation of 10,000
//                    messages (half of them sent; the repeat check walks the
//                    newest 100 and finds no copy, its most costly outcome),
//                    against the same push stored without the check (decode,
//                    then RecordMessage). synced:1 syncs every commit and
//                    times the wall clock, as a push really runs (target:
//                    ratio <= 1.1); synced:0 skips syncing and times the CPU,
//                    which shows the check's own work against the page work
//                    of a commit. Counters: checked_us and unchecked_us per
//                    push, ratio (checked / unchecked).
//
// Syncing is off when the build has RUVO_NO_SYNC; otherwise the benchmark puts
// a file layer that skips syncs under the engine, to the same effect.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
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
#include <vector>

#include "server/message_store.h"

namespace ruvo::server {
namespace {

constexpr int kConversations = 1000;
constexpr int kMessagesEach = 1000;

// The machine the benchmarks run on is shared, so they time with the CPU
// time of the measuring thread (user and system, page faults and system calls
// included), which other processes disturb far less than the wall clock.
struct Clock {
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<Clock, duration>;
  static time_point now() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return time_point(duration(int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec));
  }
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

class NoSyncFile : public kvstore::ForwardingFile {
 public:
  using ForwardingFile::ForwardingFile;
  // Gathered writes go to the real file as they would without this layer.
  Status WriteAtV(std::span<const std::span<const std::byte>> parts, uint64_t offset) override {
    return base().WriteAtV(parts, offset);
  }
  Status DataSync() override { return OkStatus(); }
  Status Sync() override { return OkStatus(); }
};

Result<std::unique_ptr<kvstore::File>> OpenNoSync(const std::string& path, uint32_t mode) {
  auto file = kvstore::OpenPosixFile(path, mode);
  if (!file.ok()) return file.error();
  return std::unique_ptr<kvstore::File>(std::make_unique<NoSyncFile>(std::move(*file)));
}

void Die(const std::string& what) {
  std::fprintf(stderr, "server_bench: %s\n", what.c_str());
  std::exit(1);  // NOLINT(concurrency-mt-unsafe): a fatal error ends the run
}

// A scratch directory for the benchmark's databases, removed at exit. The
// name lives on the heap, never destroyed, so that the exit handler can still
// read it after static objects are gone.
const std::string& ScratchDir() {
  static const std::string* dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "ruvo-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) Die("mkdtemp failed");
    auto* name = new std::string(pattern);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(ScratchDir(), ignored);
    });
    return name;
  }();
  return *dir;
}

// ---- Memory

int64_t StatusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.starts_with(prefix)) return std::strtoll(line.c_str() + prefix.size(), nullptr, 10);
  }
  return -1;
}

// Resets the process's peak resident size to its current size.
void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// ---- The conversations

struct Corpus {
  std::vector<std::string> numbers;  // as given, one per conversation
  // The stored form of message i of conversation c is Stored(c, i).
  std::string Stored(int c, int i) const {
    std::mt19937 rng(static_cast<uint32_t>(c * kMessagesEach + i));
    static const char* const kWords[] = {"ok",      "see you at", "<b>",         "the",
                                         "meeting", "&",          "tomorrow",    "\xF0\x9F\x98\x80",
                                         "call me", "\"quoted\"", "line\nbreak", "fine"};
    std::string text;
    const int words = 3 + static_cast<int>(rng() % 15);
    for (int w = 0; w < words; ++w) {
      if (w > 0) text.push_back(' ');
      text.append(kWords[rng() % std::size(kWords)]);
    }
    MessageRecord m;
    m.from = numbers[c];
    m.text = text;
    // Mostly increasing, with the desktop's and the phone's clocks disagreeing now and then.
    m.received_stamp = 1'700'000'000'000 + int64_t(i) * 60'000 - int64_t(rng() % 4) * 45'000;
    m.sent = (rng() & 1) != 0;
    return EncodeMessage(m);
  }
};

const Corpus& TheCorpus() {
  static const Corpus kCorpus = [] {
    Corpus c;
    for (int i = 0; i < kConversations; ++i) {
      char number[16];
      std::snprintf(number, sizeof number, "+1555%07d", i * 7919 % 10'000'000);
      c.numbers.emplace_back(number);
    }
    return c;
  }();
  return kCorpus;
}

// Our database with the corpus, built once.
const std::string& OursPath() {
  static const std::string kPath = [] {
    const Corpus& corpus = TheCorpus();
    std::string p = ScratchDir() + "/ours.db";
    auto store = OpenMessageStore(p, OpenNoSync);
    if (!store.ok()) Die(store.error().message());
    for (int c = 0; c < kConversations; ++c) {
      Status s = (*store)->db().Update([&](kvstore::Tx& tx) -> Status {
        auto bucket = tx.CreateBucketIfNotExists(NormalizeNumber(corpus.numbers[c]));
        if (!bucket.ok()) return bucket.error();
        for (int i = 0; i < kMessagesEach; ++i) {
          auto seq = (*bucket)->NextSequence();
          if (!seq.ok()) return seq.error();
          if (Status put = (*bucket)->Put(RecordKey(*seq), corpus.Stored(c, i)); !put.ok())
            return put;
        }
        return OkStatus();
      });
      if (!s.ok()) Die(s.error().message());
    }
    if (Status s = (*store)->Close(); !s.ok()) Die(s.error().message());
    return p;
  }();
  return kPath;
}

void Exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string text = err != nullptr ? err : "sqlite error";
    sqlite3_free(err);
    Die(text);
  }
}

// The same records in SQLite: one table keyed like our buckets.
const std::string& SqlitePath() {
  static const std::string kPath = [] {
    const Corpus& corpus = TheCorpus();
    std::string p = ScratchDir() + "/baseline.sqlite";
    sqlite3* db = nullptr;
    if (sqlite3_open(p.c_str(), &db) != SQLITE_OK) Die("sqlite3_open failed");
    Exec(db, "PRAGMA synchronous=OFF");
    Exec(db,
         "CREATE TABLE messages(conv BLOB NOT NULL, seq INTEGER NOT NULL, json TEXT NOT NULL,"
         " PRIMARY KEY(conv, seq)) WITHOUT ROWID");
    Exec(db, "BEGIN");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO messages(conv, seq, json) VALUES(?1, ?2, ?3)", -1, &insert,
                       nullptr);
    for (int c = 0; c < kConversations; ++c) {
      const std::string conv = NormalizeNumber(corpus.numbers[c]);
      for (int i = 0; i < kMessagesEach; ++i) {
        const std::string json = corpus.Stored(c, i);
        sqlite3_bind_blob(insert, 1, conv.data(), static_cast<int>(conv.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert, 2, i + 1);
        sqlite3_bind_text(insert, 3, json.data(), static_cast<int>(json.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(insert) != SQLITE_DONE) Die(sqlite3_errmsg(db));
        sqlite3_reset(insert);
      }
    }
    sqlite3_finalize(insert);
    Exec(db, "COMMIT");
    sqlite3_close(db);
    return p;
  }();
  return kPath;
}

using Loaded = std::vector<std::vector<MessageRecord>>;

struct LoadResult {
  double seconds = 0;
  double peak_mib = 0;  // resident memory the load added at its peak
  double anon_mib = 0;  // anonymous (heap) memory the load added, at its end
  size_t records = 0;
};

// Runs `open` untimed and then `load` in a child process, so that each load starts from a fresh heap
// and its peak resident size is its own: the time of the load alone, the
// resident memory it added at its peak (file pages it mapped included) and
// the number of records it returned.
LoadResult Measure(const std::function<void()>& open, const std::function<Loaded()>& load) {
  int fds[2];
  if (::pipe(fds) != 0) Die("pipe failed");
  const pid_t child = ::fork();
  if (child < 0) Die("fork failed");
  if (child == 0) {
    ::close(fds[0]);
    open();
    ResetPeakRss();
    const int64_t before = StatusKiB("VmRSS");
    const int64_t anon_before = StatusKiB("RssAnon");
    const auto start = Clock::now();
    Loaded loaded = load();
    LoadResult r;
    r.seconds = Seconds(Clock::now() - start);
    r.peak_mib = double(StatusKiB("VmHWM") - before) / 1024.0;
    r.anon_mib = double(StatusKiB("RssAnon") - anon_before) / 1024.0;
    for (const auto& conversation : loaded) r.records += conversation.size();
    benchmark::DoNotOptimize(loaded);
    const bool sent = ::write(fds[1], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
    ::_exit(sent ? 0 : 1);
  }
  ::close(fds[1]);
  LoadResult r;
  const bool got = ::read(fds[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) Die("the load failed");
  return r;
}

Loaded LoadOurs(MessageStore& store) {
  Loaded loaded;
  for (const std::string& name : store.GetConversations()) {
    loaded.push_back(store.GetConversation(name));
  }
  return loaded;
}

Loaded LoadSqlite(sqlite3* db) {
  Loaded loaded;
  std::vector<std::string> names;
  sqlite3_stmt* list = nullptr;
  sqlite3_prepare_v2(db, "SELECT DISTINCT conv FROM messages ORDER BY conv", -1, &list, nullptr);
  while (sqlite3_step(list) == SQLITE_ROW) {
    names.emplace_back(static_cast<const char*>(sqlite3_column_blob(list, 0)),
                       static_cast<size_t>(sqlite3_column_bytes(list, 0)));
  }
  sqlite3_finalize(list);
  sqlite3_stmt* rows = nullptr;
  sqlite3_prepare_v2(db, "SELECT json FROM messages WHERE conv = ?1 ORDER BY seq", -1, &rows,
                     nullptr);
  for (const std::string& name : names) {
    std::vector<MessageRecord> records;
    sqlite3_bind_blob(rows, 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
    while (sqlite3_step(rows) == SQLITE_ROW) {
      std::string_view json(reinterpret_cast<const char*>(sqlite3_column_text(rows, 0)),
                            static_cast<size_t>(sqlite3_column_bytes(rows, 0)));
      auto m = DecodeMessage(json);
      if (!m.ok()) break;
      records.push_back(std::move(*m));
    }
    sqlite3_reset(rows);
    std::stable_sort(records.begin(), records.end(),
                     [](const MessageRecord& a, const MessageRecord& b) {
                       return a.received_stamp < b.received_stamp;
                     });
    loaded.push_back(std::move(records));
  }
  sqlite3_finalize(rows);
  return loaded;
}

void BM_StartupLoad(benchmark::State& state) {
  const std::string& ours_path = OursPath();
  const std::string& sqlite_path = SqlitePath();
  double ours = 0, baseline = 0, ours_peak = 0, baseline_peak = 0, ours_anon = 0, baseline_anon = 0;
  size_t ours_records = 0, baseline_records = 0;
  for (auto _ : state) {
    // Each side opens its file untimed in a fresh process and times the load.
    std::unique_ptr<MessageStore> store;
    sqlite3* db = nullptr;
    LoadResult a = Measure(
        [&] {
          auto opened = OpenMessageStore(ours_path);
          if (!opened.ok()) Die(opened.error().message());
          store = std::move(*opened);
        },
        [&] { return LoadOurs(*store); });
    LoadResult b = Measure(
        [&] {
          if (sqlite3_open_v2(sqlite_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) !=
              SQLITE_OK) {
            Die("sqlite3_open_v2 failed");
          }
        },
        [&] { return LoadSqlite(db); });

    ours += a.seconds;
    baseline += b.seconds;
    ours_peak = std::max(ours_peak, a.peak_mib);
    baseline_peak = std::max(baseline_peak, b.peak_mib);
    ours_anon = std::max(ours_anon, a.anon_mib);
    baseline_anon = std::max(baseline_anon, b.anon_mib);
    ours_records = a.records;
    baseline_records = b.records;
    state.SetIterationTime(a.seconds + b.seconds);
  }
  if (ours_records != size_t(kConversations) * kMessagesEach || baseline_records != ours_records) {
    state.SkipWithError("the loads did not return every record");
  }
  const double n = double(state.iterations());
  state.counters["ours_s"] = ours / n;
  state.counters["sqlite_s"] = baseline / n;
  state.counters["ratio"] = ours / baseline;
  state.counters["ours_peak_MiB"] = ours_peak;
  state.counters["sqlite_peak_MiB"] = baseline_peak;
  state.counters["ours_anon_MiB"] = ours_anon;
  state.counters["sqlite_anon_MiB"] = baseline_anon;
}
BENCHMARK(BM_StartupLoad)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- Log writes

std::string LogLine(uint64_t i) {
  return "2026/12/16 10:00:00 Info: received message from +1555" + std::to_string(1'000'000 + i) +
         "\n";
}

std::unique_ptr<MessageStore> OpenForWrites(const std::string& name) {
  const std::string path = ScratchDir() + "/" + name;
  std::filesystem::remove(path);
  auto store = OpenMessageStore(path, OpenNoSync);
  if (!store.ok()) Die(store.error().message());
  return std::move(*store);
}

// A log store under test, with the time and the page writes its Writes took.
struct WriteTarget {
  std::unique_ptr<MessageStore> store;
  uint64_t next = 0;
  Clock::duration time{};
  uint64_t pages = 0;
  uint64_t writes = 0;

  // Times one call of `write` (which writes one line) and counts its pages.
  template <typename F>
  void Timed(F&& write) {
    const uint64_t before = store->db().stats().page_writes;
    const auto start = Clock::now();
    write();
    time += Clock::now() - start;
    pages += store->db().stats().page_writes - before;
    ++writes;
  }
  double Micros() const { return Seconds(time) * 1e6 / double(writes); }
  double Pages() const { return double(pages) / double(writes); }
};

// The prune a first version would have written: walk the whole window and
// delete what fell out. Kept here to show what the seek saves.
Status WriteWithFullWalk(MessageStore& store, std::string_view line) {
  return store.db().Update([&](kvstore::Tx& tx) -> Status {
    auto log = tx.CreateBucketIfNotExists(kLogBucket);
    if (!log.ok()) return log.error();
    auto n = (*log)->NextSequence();
    if (!n.ok()) return n.error();
    if (Status put = (*log)->Put(RecordKey(*n), line); !put.ok()) return put;
    std::vector<std::string> fallen;
    (void)(*log)->ForEach([&](std::string_view key, std::optional<std::string_view>) -> Status {
      uint64_t k = 0;
      for (char c : key) k = (k << 8) | static_cast<unsigned char>(c);
      if (key.size() == 8 && *n - k > kLogRetention) fallen.emplace_back(key);
      return OkStatus();
    });
    for (const std::string& key : fallen) (void)(*log)->Delete(key);
    return OkStatus();
  });
}

// Deletes the oldest `count` lines outside any measurement.
void DropOldest(MessageStore& store, int count) {
  Status s = store.db().Update([&](kvstore::Tx& tx) -> Status {
    auto log = tx.OpenBucket(kLogBucket);
    if (!log.ok() || *log == nullptr) return OkStatus();
    kvstore::Cursor c = (*log)->NewCursor();
    c.First();
    for (int i = 0; i < count && c.valid(); ++i) {
      if (Status d = c.Delete(); !d.ok()) return d;
      c.Next();
    }
    return OkStatus();
  });
  if (!s.ok()) Die(s.error().message());
}

void BM_LogWrite(benchmark::State& state) {
  constexpr int kBatch = 100;
  // The inline bucket (at most 10 lines, kept inside its parent's page) and
  // the paged one (100 to 200 lines, a tree of its own) are the two kinds of
  // small bucket; the full window is a tree of its own too.
  constexpr int kInlineLimit = 10;
  constexpr int kPagedLow = 100;
  WriteTarget full{OpenForWrites("full-window.db")};
  WriteTarget walk{OpenForWrites("full-walk.db")};
  WriteTarget inline_small{OpenForWrites("small-inline.db")};
  WriteTarget paged_small{OpenForWrites("small-paged.db")};
  for (WriteTarget* t : {&full, &walk}) {
    for (; t->next < 2 * (kLogRetention + 1); ++t->next) {
      if (!t->store->Write(LogLine(t->next)).ok()) Die("write failed");
    }
  }
  for (; paged_small.next < kPagedLow; ++paged_small.next) {
    if (!paged_small.store->Write(LogLine(paged_small.next)).ok()) Die("write failed");
  }
  const auto write = [](WriteTarget& t) {
    return [&t] {
      if (!t.store->Write(LogLine(t.next++)).ok()) Die("write failed");
    };
  };
  for (auto _ : state) {
    Clock::duration before = full.time;
    for (int i = 0; i < kBatch; ++i) full.Timed(write(full));
    state.SetIterationTime(Seconds(full.time - before));
    for (int i = 0; i < kBatch; ++i) {
      walk.Timed([&] {
        if (!WriteWithFullWalk(*walk.store, LogLine(walk.next++)).ok()) Die("write failed");
      });
    }
    for (int i = 0; i < kBatch; ++i) {
      if (inline_small.next % kInlineLimit == 0 && !inline_small.store->ClearLogs().ok()) {
        Die("clear failed");
      }
      inline_small.Timed(write(inline_small));
    }
    for (int i = 0; i < kBatch; ++i) paged_small.Timed(write(paged_small));
    DropOldest(*paged_small.store, kBatch);
  }
  if (full.store->LogMessages().size() != kLogRetention + 1 ||
      walk.store->LogMessages() != full.store->LogMessages()) {
    state.SkipWithError("the window is wrong");
  }
  state.counters["full_us"] = full.Micros();
  state.counters["walk_us"] = walk.Micros();
  state.counters["inline_us"] = inline_small.Micros();
  state.counters["paged_us"] = paged_small.Micros();
  state.counters["ratio_inline"] = full.Micros() / inline_small.Micros();
  state.counters["ratio_paged"] = full.Micros() / paged_small.Micros();
  state.counters["ratio_walk"] = walk.Micros() / full.Micros();
  // Page blocks and meta pages written per Write: the work that remains
  // once the disk is out of the picture.
  state.counters["full_pages"] = full.Pages();
  state.counters["inline_pages"] = inline_small.Pages();
  state.counters["paged_pages"] = paged_small.Pages();
#ifdef RUVO_NO_SYNC
  state.SetLabel("RUVO_NO_SYNC build");
#else
  state.SetLabel("syncs skipped by the file layer");
#endif
}
BENCHMARK(BM_LogWrite)->Iterations(30)->UseManualTime()->Unit(benchmark::kMicrosecond);

// ---- The repeat check of pushes

// A store holding one conversation of kHistory messages, half of them sent.
struct PushTarget {
  static constexpr int kHistory = 10'000;
  static constexpr int64_t kFirstStamp = 1'700'000'000'000;
  inline static const std::string kNumber = "+15550001234";

  PushTarget(const std::string& name, bool synced) {
    const std::string path = ScratchDir() + "/" + name;
    std::filesystem::remove(path);
    auto opened = synced ? OpenMessageStore(path) : OpenMessageStore(path, OpenNoSync);
    if (!opened.ok()) Die(opened.error().message());
    store = std::move(*opened);
    std::vector<MessageRecord> history;
    history.reserve(kHistory);
    std::mt19937 rng(7);
    for (int i = 0; i < kHistory; ++i) {
      history.push_back({kNumber, Text(i), 0, Stamp(i), "", (rng() & 1) != 0});
    }
    if (Status s = store->RecordMessages(history); !s.ok()) Die(s.error().message());
  }
  static std::string Text(int64_t i) { return "message " + std::to_string(i) + " of the history"; }
  static int64_t Stamp(int64_t i) { return kFirstStamp + i * 60'000; }
  static std::string Body(int64_t i) {
    return "{\"from\":\"" + kNumber + "\",\"text\":\"" + Text(i) +
           "\",\"receivedStamp\":" + std::to_string(Stamp(i)) + "}";
  }
  std::vector<MessageRecord> Conversation() {
    return store->GetConversation(NormalizeNumber(kNumber));
  }

  std::unique_ptr<MessageStore> store;
  std::chrono::nanoseconds time{};
  uint64_t pushes = 0;
  double Micros() const {
    return std::chrono::duration<double, std::micro>(time).count() / double(pushes);
  }
};

// The push as the endpoint stores it: with the repeat check.
void PushChecked(MessageStore& store, const std::string& raw) {
  Result<Received> r = store.ProcessRaw(raw);
  if (!r.ok() || r->repeat) Die("a new push was not stored");
}

// The same push without the check: decode, then append.
void PushUnchecked(MessageStore& store, const std::string& raw) {
  auto m = DecodeMessage(raw);
  if (!m.ok()) Die(m.error().message());
  Status s = store.RecordMessage(false, m->from, m->text, TimeFromMillis(m->received_stamp));
  if (!s.ok()) Die(s.error().message());
}

// Times `push` over `bodies` with clock C into `t`.
template <typename C>
void TimePushes(PushTarget& t, void (*push)(MessageStore&, const std::string&),
                const std::vector<std::string>& bodies) {
  const auto start = C::now();
  for (const std::string& raw : bodies) push(*t.store, raw);
  t.time += std::chrono::duration_cast<std::chrono::nanoseconds>(C::now() - start);
  t.pushes += bodies.size();
}

// Arg 0: syncing off and CPU time, so that the check's own work is compared
// with the page work of a commit. Arg 1: every commit synced and wall-clock
// time: a push as the endpoint really makes it.
void BM_PushRepeatCheck(benchmark::State& state) {
  const bool synced = state.range(0) != 0;
  const int batch = synced ? 20 : 100;
  PushTarget checked("push-checked.db", synced);
  PushTarget unchecked("push-unchecked.db", synced);
  int64_t next = PushTarget::kHistory;
  bool checked_first = true;
  for (auto _ : state) {
    std::vector<std::string> bodies;
    bodies.reserve(static_cast<size_t>(batch));
    for (int i = 0; i < batch; ++i) bodies.push_back(PushTarget::Body(next++));
    const auto before = checked.time;
    // Alternate which side goes first, so that neither always meets a warmer cache.
    for (int round = 0; round < 2; ++round) {
      const bool check = (round == 0) == checked_first;
      PushTarget& t = check ? checked : unchecked;
      const auto push = check ? &PushChecked : &PushUnchecked;
      if (synced) {
        TimePushes<std::chrono::steady_clock>(t, push, bodies);
      } else {
        TimePushes<Clock>(t, push, bodies);
      }
    }
    checked_first = !checked_first;
    state.SetIterationTime(std::chrono::duration<double>(checked.time - before).count());
  }
  if (checked.Conversation() != unchecked.Conversation()) {
    state.SkipWithError("the two conversations differ");
  }
  state.counters["checked_us"] = checked.Micros();
  state.counters["unchecked_us"] = unchecked.Micros();
  state.counters["ratio"] = checked.Micros() / unchecked.Micros();
#ifdef RUVO_NO_SYNC
  state.SetLabel("RUVO_NO_SYNC build");
#else
  state.SetLabel(synced ? "synced, wall clock" : "syncs skipped, CPU time");
#endif
}
BENCHMARK(BM_PushRepeatCheck)
    ->ArgName("synced")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(30)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ruvo::server
