// A writer killed with SIGKILL at random moments, and readers walking
// snapshots beside a committing writer.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "kvstore/db.h"
#include "kvstore/test_util.h"

namespace ruvo::kvstore {
namespace {

using testing::MustOpen;
using testing::TempDir;

std::string Key(uint64_t n) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%012llu", static_cast<unsigned long long>(n));
  return buf;
}

// The child: opens the file and commits key n (with a value of varying size,
// and every tenth commit deleting an old key) in a loop, reporting each
// finished commit on `fd`.
[[noreturn]] void CommitForever(const std::string& path, int fd) {
  auto db = DB::Open(path);
  if (!db.ok()) ::_exit(2);
  uint64_t next = 0;
  (void)(*db)->View([&](Tx& tx) -> Status {
    auto b = tx.OpenBucket("b");
    if (b.ok() && *b != nullptr) next = (*b)->Sequence();
    return OkStatus();
  });
  for (;;) {
    uint64_t n = 0;
    Status s = (*db)->Update([&](Tx& tx) -> Status {
      auto b = tx.CreateBucketIfNotExists("b");
      if (!b.ok()) return b.error();
      auto seq = (*b)->NextSequence();
      if (!seq.ok()) return seq.error();
      n = *seq;
      if (n % 10 == 0 && n > 50) {
        if (Status d = (*b)->Delete(Key(n - 50)); !d.ok()) return d;
      }
      return (*b)->Put(Key(n), std::string(static_cast<size_t>(n * 37 % 3000), 'v'));
    });
    if (!s.ok()) ::_exit(3);
    if (::write(fd, &n, sizeof n) != sizeof n) ::_exit(4);
  }
}

TEST(Crash, KilledWriterLeavesEveryReportedCommit) {
  TempDir dir;
  auto path = dir.File("db");
  std::mt19937 rng(20261216);
  const int runs = 200;
  for (int run = 0; run < runs; run++) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      CommitForever(path, fds[1]);
    }
    ::close(fds[1]);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 8000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself with " << WEXITSTATUS(status);
    uint64_t last = 0, n = 0;
    while (::read(fds[0], &n, sizeof n) == sizeof n) last = n;
    ::close(fds[0]);

    auto db = MustOpen(path);
    ASSERT_NE(db, nullptr) << "run " << run;
    KV_ASSERT_OK(db->Check());
    KV_ASSERT_OK(db->View([&](Tx& tx) -> Status {
      auto b = tx.OpenBucket("b");
      if (last == 0) return OkStatus();
      EXPECT_TRUE(b.ok() && *b != nullptr);
      if (!b.ok() || *b == nullptr) return OkStatus();
      EXPECT_GE((*b)->Sequence(), last) << "run " << run;
      // Every reported commit is present (the old ones the writer deleted aside).
      for (uint64_t k = last > 40 ? last - 40 : 1; k <= last; k++) {
        auto v = (*b)->Get(Key(k));
        EXPECT_TRUE(v.ok() && v->has_value()) << "key " << k << " run " << run;
        if (v.ok() && v->has_value()) {
          EXPECT_EQ((*v)->size(), k * 37 % 3000);
        }
      }
      return OkStatus();
    }));
  }
}

// Readers see whole commits only: every commit writes all keys with one
// generation number, and grows the file now and then.
TEST(Concurrency, ReadersSeeConsistentSnapshots) {
  TempDir dir;
  auto db = MustOpen(dir.File("db"), testing::WithPageSize(4096));
  constexpr int kKeys = 64;
  auto write_generation = [&](uint64_t gen) {
    return db->Update([&](Tx& tx) -> Status {
      auto b = tx.CreateBucketIfNotExists("b");
      if (!b.ok()) return b.error();
      std::string value = std::to_string(gen) + std::string(gen % 7 * 300, '.');
      for (int k = 0; k < kKeys; k++) {
        if (Status s = (*b)->Put("k" + std::to_string(k), value); !s.ok()) return s;
      }
      // Grow: a new large value each time, so the mapping is replaced under readers.
      return (*b)->Put("big" + std::to_string(gen), std::string(20000, 'x'));
    });
  };
  KV_ASSERT_OK(write_generation(0));
  std::atomic<bool> stop{false};
  std::atomic<int> inconsistent{0}, snapshots{0};
  std::vector<std::thread> readers;
  readers.reserve(4);
  for (int r = 0; r < 4; r++) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        Status s = db->View([&](Tx& tx) -> Status {
          auto b = tx.OpenBucket("b");
          if (!b.ok()) return b.error();
          std::string first;
          int count = 0;
          Status walk = (*b)->ForEach([&](std::string_view k, std::optional<std::string_view> v) {
            if (k.substr(0, 3) == "big") return OkStatus();
            std::string gen(v->substr(0, v->find('.')));
            if (first.empty()) first = gen;
            if (gen != first) inconsistent++;
            count++;
            return OkStatus();
          });
          if (count != kKeys) inconsistent++;
          if (!walk.ok()) return walk;
          return tx.Check();
        });
        if (!s.ok()) inconsistent++;
        snapshots++;
      }
    });
  }
  for (uint64_t gen = 1; gen <= 150; gen++) KV_ASSERT_OK(write_generation(gen));
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(inconsistent.load(), 0);
  EXPECT_GT(snapshots.load(), 0);
  KV_EXPECT_OK(db->Check());
  EXPECT_GT(db->stats().remaps, 0u);
}

// Writers on several threads take turns; the page buffers one commit used
// must not be reset while the next writer already fills them.
TEST(Concurrency, WritersOnManyThreadsTakeTurns) {
  TempDir dir;
  auto db = MustOpen(dir.File("db"), testing::WithPageSize(4096));
  std::vector<std::thread> writers;
  writers.reserve(4);
  std::atomic<int> failures{0};
  for (int w = 0; w < 4; w++) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 40; i++) {
        Status s = db->Update([&](Tx& tx) -> Status {
          auto b = tx.CreateBucketIfNotExists("w" + std::to_string(w));
          if (!b.ok()) return b.error();
          return (*b)->Put("k" + std::to_string(i), std::string(1500, static_cast<char>('a' + w)));
        });
        if (!s.ok()) failures++;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  KV_EXPECT_OK(db->Check());
  for (int w = 0; w < 4; w++) {
    auto pairs = testing::Dump(*db, "w" + std::to_string(w));
    ASSERT_EQ(pairs.size(), 40u);
    for (const auto& [k, v] : pairs) EXPECT_EQ(v, std::string(1500, static_cast<char>('a' + w)));
  }
}

}  // namespace
}  // namespace ruvo::kvstore
