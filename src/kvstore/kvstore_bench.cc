// The engine against LMDB in the same run: durable single-put commits, a
// bulk load of 1,000,000 pairs, a full scan, random point reads, and the
// file size after the load. Prints our time / LMDB's time (medians) at the end.
#include <lmdb.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "kvstore/db.h"

namespace {

using ruvo::OkStatus;
using ruvo::Status;
namespace kv = ruvo::kvstore;

// kPairs sets the size of every loaded data set, and the scan and read checks compare against
// kPairs and kPairs * kValueSize, so a change here also changes what counts as a correct run.
constexpr size_t kPairs = 1000000;
constexpr size_t kValueSize = 100;

// The directory is made once per process by mkdtemp, under KVSTORE_BENCH_DIR or /tmp. Because it
// is static, every benchmark and the final remove_all in main see the same directory.
std::string BenchDir() {
  static std::string dir = [] {
    const char* base = std::getenv("KVSTORE_BENCH_DIR");
    std::string tmpl = std::string(base ? base : "/tmp") + "/kvstore-bench-XXXXXX";
    return std::string(::mkdtemp(tmpl.data()));
  }();
  return dir;
}

// Zero-padding to 16 digits makes byte order match numeric order (42 becomes "0000000000000042"),
// so sequential i appends keys in sorted order. The 17th byte holds snprintf's terminator and is
// left out of the result.
std::string KeyOf(size_t i) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016zu", i);
  return std::string(buf, 16);
}
// One shared 100-byte value, built once, so the load loops do not allocate a value for each put.
const std::string& Value() {
  static std::string v(kValueSize, 'v');
  return v;
}

// Counts data syncs under our engine.
std::atomic<uint64_t> g_datasyncs{0};
// Wraps each file the engine opens through CountingOptions. It adds one to g_datasyncs for each
// DataSync and then passes the call on.
class CountingFile : public kv::ForwardingFile {
 public:
  using kv::ForwardingFile::ForwardingFile;
  // Gathered writes go to the real file as they would without this layer.
  Status WriteAtV(std::span<const std::span<const std::byte>> parts, uint64_t offset) override {
    return base().WriteAtV(parts, offset);
  }
  Status DataSync() override {
    g_datasyncs++;
    return kv::ForwardingFile::DataSync();
  }
};
// The open_file hook opens the real POSIX file and wraps it. An open failure is returned
// unchanged, so the engine sees the same error it would see without the wrapper.
kv::Options CountingOptions() {
  kv::Options o;
  o.open_file = [](const std::string& path,
                   uint32_t mode) -> ruvo::Result<std::unique_ptr<kv::File>> {
    auto f = kv::OpenPosixFile(path, mode);
    if (!f.ok()) return f.error();
    return std::unique_ptr<kv::File>(std::make_unique<CountingFile>(std::move(*f)));
  };
  return o;
}

// Aborts instead of returning, so that a broken setup cannot go on to report timings.
void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "benchmark setup failed: %s\n", what);
    std::abort();
  }
}
// LMDB returns 0 on success. Any other code is printed through mdb_strerror, and then the process
// aborts.
void Mdb(int rc, const char* what) {
  if (rc != 0) {
    std::fprintf(stderr, "%s: %s\n", what, mdb_strerror(rc));
    std::abort();
  }
}

// The map size size_t{4} << 30 is 4,294,967,296 bytes, which caps how large the database can grow.
// MDB_NOSUBDIR makes the path a single file with a path + "-lock" file beside it. The main
// database is opened in a transaction that is committed at once, so dbi is valid for the later
// transactions.
struct Lmdb {
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  explicit Lmdb(const std::string& path, unsigned flags = 0) {
    Mdb(mdb_env_create(&env), "mdb_env_create");
    Mdb(mdb_env_set_mapsize(env, size_t{4} << 30), "mdb_env_set_mapsize");
    Mdb(mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | flags, 0644), "mdb_env_open");
    MDB_txn* txn;
    Mdb(mdb_txn_begin(env, nullptr, 0, &txn), "mdb_txn_begin");
    Mdb(mdb_dbi_open(txn, nullptr, 0, &dbi), "mdb_dbi_open");
    Mdb(mdb_txn_commit(txn), "mdb_txn_commit");
  }
  ~Lmdb() { mdb_env_close(env); }
};

// Deletes both the data file and LMDB's "-lock" sibling, so each run starts from nothing.
// std::filesystem::remove does not treat an already missing file as an error.
void Remove(const std::string& path) {
  std::filesystem::remove(path);
  std::filesystem::remove(path + "-lock");
}

// The kPairs sequential pairs in one transaction, into bucket "b" of ours
// and the main database of LMDB.
void BulkLoad(kv::DB& db) {
  // All kPairs puts go into one Update. The first failing Put returns its status, which makes
  // Check abort.
  Status s = db.Update([](kv::Tx& tx) -> Status {
    auto b = tx.CreateBucket("b");
    if (!b.ok()) return b.error();
    for (size_t i = 0; i < kPairs; i++) {
      if (Status st = (*b)->Put(KeyOf(i), Value()); !st.ok()) return st;
    }
    return OkStatus();
  });
  Check(s.ok(), "bulk load");
}

// LMDB's side of the load: puts with flags 0 inside one write transaction and a single commit.
void BulkLoad(Lmdb& db) {
  MDB_txn* txn;
  Mdb(mdb_txn_begin(db.env, nullptr, 0, &txn), "begin");
  for (size_t i = 0; i < kPairs; i++) {
    std::string k = KeyOf(i);
    // MDB_val holds a non-const pointer, so the shared value needs const_cast.
    MDB_val key{k.size(), k.data()}, val{Value().size(), const_cast<char*>(Value().data())};
    Mdb(mdb_put(txn, db.dbi, &key, &val, 0), "put");
  }
  Mdb(mdb_txn_commit(txn), "commit");
}

// ---- durable commits of one small put ----

void BM_DurableCommit_Ours(benchmark::State& state) {
  // Starts from a fresh file, with CountingOptions so that the engine's syncs are counted.
  std::string path = BenchDir() + "/commit.ours";
  Remove(path);
  auto db = kv::DB::Open(path, CountingOptions()).value();
  // The bucket is created in its own commit before the timed loop, so each iteration measures only
  // one commit of one put.
  Check(db->Update([](kv::Tx& tx) {
            return tx.CreateBucket("b").ok() ? OkStatus() : Status(ruvo::Error("b"));
          }).ok(),
        "bucket");
  // Baselines are taken here because g_datasyncs is global and keeps counting across repetitions
  // and the bucket-creation commit.
  uint64_t i = 0, syncs_before = g_datasyncs, truncates_before = db->stats().truncates;
  for (auto _ : state) {
    // Each iteration is a separate Update, and so a separate commit. Increasing keys make every
    // put append a new key. The dereference relies on the bucket created above.
    Status s = db->Update(
        [&](kv::Tx& tx) { return (*tx.OpenBucket("b"))->Put(KeyOf(i++), "small value"); });
    Check(s.ok(), "commit");
  }
  uint64_t grew = db->stats().truncates - truncates_before;
  // Example: 600 counted syncs over 300 iterations report 2.0 per commit.
  state.counters["fdatasync_per_commit"] =
      static_cast<double>(g_datasyncs - syncs_before) / static_cast<double>(state.iterations());
  state.counters["growing_commits"] = static_cast<double>(grew);
}

// Uses the default environment flags, so every commit is durable in LMDB's default mode, which
// keeps the comparison with the engine fair.
void BM_DurableCommit_Lmdb(benchmark::State& state) {
  std::string path = BenchDir() + "/commit.lmdb";
  Remove(path);
  Lmdb db(path);
  uint64_t i = 0;
  for (auto _ : state) {
    MDB_txn* txn;
    Mdb(mdb_txn_begin(db.env, nullptr, 0, &txn), "begin");
    std::string k = KeyOf(i++);
    // 11 is the length of "small value".
    MDB_val key{k.size(), k.data()}, val{11, const_cast<char*>("small value")};
    Mdb(mdb_put(txn, db.dbi, &key, &val, 0), "put");
    Mdb(mdb_txn_commit(txn), "commit");
  }
}

// ---- bulk load ----

std::map<std::string, uint64_t> g_file_sizes;

// Timing is paused around opening, measuring and closing, so only BulkLoad is timed. The size
// recorded by the last repetition is the one main prints.
void BM_BulkLoad_Ours(benchmark::State& state) {
  std::string path = BenchDir() + "/bulk.ours";
  for (auto _ : state) {
    state.PauseTiming();
    Remove(path);
    auto db = kv::DB::Open(path).value();
    state.ResumeTiming();
    BulkLoad(*db);
    state.PauseTiming();
    g_file_sizes["ours"] = std::filesystem::file_size(path);
    // Closes the database before the next iteration removes its file.
    db.reset();
    state.ResumeTiming();
  }
  // Bytes divided by 1,048,576.
  state.counters["file_MiB"] = static_cast<double>(g_file_sizes["ours"]) / (1 << 20);
}

void BM_BulkLoad_Lmdb(benchmark::State& state) {
  std::string path = BenchDir() + "/bulk.lmdb";
  for (auto _ : state) {
    state.PauseTiming();
    Remove(path);
    auto db = std::make_unique<Lmdb>(path);
    state.ResumeTiming();
    BulkLoad(*db);
    state.PauseTiming();
    g_file_sizes["lmdb"] = std::filesystem::file_size(path);
    db.reset();
    state.ResumeTiming();
  }
  state.counters["file_MiB"] = static_cast<double>(g_file_sizes["lmdb"]) / (1 << 20);
}

// ---- reads over the loaded files ----

kv::DB& LoadedOurs() {
  // Reuses bulk.ours if a bulk-load benchmark left it, and loads it otherwise. The loading handle
  // is a temporary that closes at the end of its statement, and the file is then reopened for
  // reading.
  static std::unique_ptr<kv::DB> db = [] {
    std::string path = BenchDir() + "/bulk.ours";
    if (!std::filesystem::exists(path)) {
      BulkLoad(*kv::DB::Open(path).value());
    }
    return kv::DB::Open(path).value();
  }();
  return *db;
}

Lmdb& LoadedLmdb() {
  static std::unique_ptr<Lmdb> db = [] {
    std::string path = BenchDir() + "/bulk.lmdb";
    // Existence is tested before constructing Lmdb, because mdb_env_open creates the file.
    bool fresh = !std::filesystem::exists(path);
    auto env = std::make_unique<Lmdb>(path);
    if (fresh) BulkLoad(*env);
    return env;
  }();
  return *db;
}

void BM_Scan_Ours(benchmark::State& state) {
  kv::DB& db = LoadedOurs();
  for (auto _ : state) {
    size_t n = 0, bytes = 0;
    Status s = db.View([&](kv::Tx& tx) -> Status {
      kv::Cursor c = (*tx.OpenBucket("b"))->NewCursor();
      for (c.First(); c.valid(); c.Next()) {
        n++;
        bytes += c.value().size();
      }
      // Returns the cursor's status, so an error that stops the iteration early fails the Check.
      return c.status();
    });
    // Every pair must be seen. DoNotOptimize keeps the summed bytes from being discarded.
    Check(s.ok() && n == kPairs, "scan");
    benchmark::DoNotOptimize(bytes);
  }
}

void BM_Scan_Lmdb(benchmark::State& state) {
  Lmdb& db = LoadedLmdb();
  for (auto _ : state) {
    MDB_txn* txn;
    // One read-only transaction per iteration. It is ended with abort, since it has nothing to
    // commit.
    Mdb(mdb_txn_begin(db.env, nullptr, MDB_RDONLY, &txn), "begin");
    MDB_cursor* cur;
    Mdb(mdb_cursor_open(txn, db.dbi, &cur), "cursor");
    MDB_val key, val;
    size_t n = 0, bytes = 0;
    // Stops on the first non-zero code. At the end that is MDB_NOTFOUND, and any other error also
    // ends the loop and then fails the count check.
    for (int rc = mdb_cursor_get(cur, &key, &val, MDB_FIRST); rc == 0;
         rc = mdb_cursor_get(cur, &key, &val, MDB_NEXT)) {
      n++;
      bytes += val.mv_size;
    }
    mdb_cursor_close(cur);
    mdb_txn_abort(txn);
    Check(n == kPairs, "scan");
    benchmark::DoNotOptimize(bytes);
  }
}

// The fixed seed 7 gives both engines the same key sequence. rng() % kPairs falls in [0, kPairs),
// so every key exists, though some repeat. The list is built on first use, before any timed loop.
const std::vector<std::string>& RandomKeys() {
  static std::vector<std::string> keys = [] {
    std::mt19937_64 rng(7);
    std::vector<std::string> k(kPairs);
    for (auto& s : k) s = KeyOf(rng() % kPairs);
    return k;
  }();
  return keys;
}

void BM_RandomReads_Ours(benchmark::State& state) {
  kv::DB& db = LoadedOurs();
  const auto& keys = RandomKeys();
  for (auto _ : state) {
    size_t found = 0;
    Status s = db.View([&](kv::Tx& tx) -> Status {
      kv::Bucket* b = *tx.OpenBucket("b");
      for (const std::string& k : keys) {
        auto v = b->Get(k);
        if (v.ok() && v->has_value()) found += (*v)->size();
      }
      return OkStatus();
    });
    // Every key exists and every value is 100 bytes, so found must be 1,000,000 × 100 =
    // 100,000,000.
    Check(s.ok() && found == kPairs * kValueSize, "reads");
  }
}

void BM_RandomReads_Lmdb(benchmark::State& state) {
  Lmdb& db = LoadedLmdb();
  const auto& keys = RandomKeys();
  for (auto _ : state) {
    MDB_txn* txn;
    Mdb(mdb_txn_begin(db.env, nullptr, MDB_RDONLY, &txn), "begin");
    size_t found = 0;
    for (const std::string& k : keys) {
      MDB_val key{k.size(), const_cast<char*>(k.data())}, val;
      if (mdb_get(txn, db.dbi, &key, &val) == 0) found += val.mv_size;
    }
    mdb_txn_abort(txn);
    Check(found == kPairs * kValueSize, "reads");
  }
}

// Repetitions produce the median aggregate that RatioReporter collects.
constexpr int kReps = 5;
// A fixed 300 iterations means each repetition commits exactly 300 keys.
BENCHMARK(BM_DurableCommit_Ours)->Iterations(300)->Repetitions(kReps)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DurableCommit_Lmdb)->Iterations(300)->Repetitions(kReps)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BulkLoad_Ours)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BulkLoad_Lmdb)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scan_Ours)->Repetitions(kReps)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scan_Lmdb)->Repetitions(kReps)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RandomReads_Ours)->Repetitions(kReps)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RandomReads_Lmdb)->Repetitions(kReps)->Unit(benchmark::kMillisecond);

// Collects the medians so that main can print the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Keeps only the median aggregates, keyed by function name such as "BM_Scan_Ours", in each
  // benchmark's configured unit. Then it hands the runs to the console reporter for normal output.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.aggregate_name == "median") {
        medians_[r.run_name.function_name] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  const std::map<std::string, double>& medians() const { return medians_; }

 private:
  std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  struct Row {
    const char* what;
    const char* name;
    double limit;
  };
  // Each name is a prefix completed with _Ours and _Lmdb. The limit column is only printed and is
  // never enforced.
  const Row rows[] = {
      {"durable commit of one small put", "BM_DurableCommit", 1.10},
      {"bulk load, 1,000,000 pairs in one transaction", "BM_BulkLoad", 2.0},
      {"full in-order scan", "BM_Scan", 1.3},
      {"1,000,000 random point reads", "BM_RandomReads", 1.3},
  };
  std::printf("\n%-48s %12s %12s %8s %6s\n", "benchmark (median)", "ours", "lmdb", "ratio", "limit");
  for (const Row& row : rows) {
    auto ours = reporter.medians().find(std::string(row.name) + "_Ours");
    auto lmdb = reporter.medians().find(std::string(row.name) + "_Lmdb");
    // A row is skipped when a benchmark filter left out either side.
    if (ours == reporter.medians().end() || lmdb == reporter.medians().end()) continue;
    // Both sides share the same unit, so the ratio is ours over LMDB: for example, 1.2 ms against
    // 1.0 ms prints 1.200.
    std::printf("%-48s %12.3f %12.3f %8.3f %6.2f\n", row.what, ours->second, lmdb->second,
                ours->second / lmdb->second, row.limit);
  }
  // Printed only when both bulk loads ran in this process. The limit shown is a fixed 1.3.
  if (g_file_sizes.count("ours") && g_file_sizes.count("lmdb")) {
    std::printf(
        "%-48s %11.1fM %11.1fM %8.3f %6.2f\n", "file size after the bulk load",
        g_file_sizes["ours"] / 1048576.0, g_file_sizes["lmdb"] / 1048576.0,
        static_cast<double>(g_file_sizes["ours"]) / static_cast<double>(g_file_sizes["lmdb"]), 1.3);
  }
  benchmark::Shutdown();
  // Removes the temporary directory and everything in it, after the benchmark library has shut
  // down.
  std::filesystem::remove_all(BenchDir());
  return 0;
}
