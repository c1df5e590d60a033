// What the outbox costs where the user waits, against a baseline measured
// in the same run:
//  - Enter to the line: one durable outbox write (Add) against one durable
//    commit of the message store (add_ratio = add / commit).
//  - The receive path: storing a push and waking the sender, with 1,000
//    messages waiting against none (push_ratio = full / empty, target 1.1).
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "outbox/outbox.h"
#include "outbox/test_util.h"
#include "server/message_store.h"

namespace ruvo::outbox {
namespace {

using Clock = std::chrono::steady_clock;

// Creates one scratch directory under /tmp on the first call and returns that same path on every
// later call, so both benchmarks keep their databases side by side.
std::string BenchDir() {
  static const std::string kDir = [] {
    std::string tmpl = "/tmp/outbox-bench-XXXXXX";
    return std::string(::mkdtemp(tmpl.data()));
  }();
  return kDir;
}

// Ends the run at once, so a setup or timed step that failed cannot report numbers for work that
// never happened.
void Die(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::abort();
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Each side gets its own clock reads, summed over the same iterations, so the two means and their
// ratio compare like with like.
void BM_EnterAgainstCommit(benchmark::State& state) {
  const std::string db = BenchDir() + "/enter.db";
  auto store = server::OpenMessageStore(db);
  if (!store.ok()) Die(store.error().message());
  ScriptedPhone phone;
  OutboxOptions options;
  options.path = OutboxPathFor(db);
  options.phone = &phone;
  auto box = Outbox::Open(std::move(options));
  double commit = 0, add = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!(*store)
             ->RecordMessage(true, "5551234567", "a typed message", std::chrono::system_clock::now())
             .ok()) {
      Die("commit failed");
    }
    const auto t1 = Clock::now();
    Result<uint64_t> id = box->Add("5551234567", "a typed message");
    const auto t2 = Clock::now();
    if (!id.ok()) Die(id.error().message());
    commit += Seconds(t1 - t0);
    add += Seconds(t2 - t1);
    // Discarding outside the timed part keeps the outbox at one entry, so every Add writes a file
    // of the same size.
    state.PauseTiming();
    (void)box->Discard(*id);
    state.ResumeTiming();
  }
  const double n = double(state.iterations());
  state.counters["commit_us"] = commit / n * 1e6;
  state.counters["add_us"] = add / n * 1e6;
  // With equal iteration counts on both sides, the ratio of the sums equals the ratio of the
  // means.
  state.counters["add_ratio"] = add / commit;
  (void)(*store)->Close();
}
BENCHMARK(BM_EnterAgainstCommit)->Iterations(200)->UseRealTime();

void BM_PushWithAFullOutbox(benchmark::State& state) {
  const std::string db = BenchDir() + "/push.db";
  auto store = server::OpenMessageStore(db);
  if (!store.ok()) Die(store.error().message());
  ScriptedPhone phone;
  // Both outboxes use memory files and a fake clock, so the time measured is the real store write
  // plus the work Nudge does against each box's entries.
  MemoryFiles files;
  FakeClock clock;
  OutboxOptions empty_options;
  empty_options.path = "/empty.outbox";
  empty_options.phone = &phone;
  empty_options.files = &files;
  empty_options.clock = &clock;
  // Copied before either is moved into Open; the two differ only in path and share the phone,
  // files and clock.
  OutboxOptions full_options = empty_options;
  full_options.path = "/full.outbox";
  auto empty = Outbox::Open(std::move(empty_options));
  auto full = Outbox::Open(std::move(full_options));
  // One thousand entries spread over 50 numbers, from 5550000 to 55500049.
  for (int i = 0; i < 1000; ++i) {
    if (!full->Add("555000" + std::to_string(i % 50), "waiting " + std::to_string(i)).ok()) {
      Die("fill failed");
    }
  }
  const auto push = [&](Outbox& box) {
    const auto t0 = Clock::now();
    if (!(*store)
             ->RecordMessage(false, "5559876543", "pushed", std::chrono::system_clock::now())
             .ok()) {
      Die("store failed");
    }
    box.Nudge();
    return Seconds(Clock::now() - t0);
  };
  double with_none = 0, with_full = 0;
  // One push per box, back to back in each iteration, so shifting disk conditions weigh on both
  // sums alike.
  for (auto _ : state) {
    with_none += push(*empty);
    with_full += push(*full);
  }
  const double n = double(state.iterations());
  state.counters["empty_us"] = with_none / n * 1e6;
  state.counters["full_us"] = with_full / n * 1e6;
  state.counters["push_ratio"] = with_full / with_none;
  (void)(*store)->Close();
}
BENCHMARK(BM_PushWithAFullOutbox)->Iterations(200)->UseRealTime();

}  // namespace
}  // namespace ruvo::outbox
