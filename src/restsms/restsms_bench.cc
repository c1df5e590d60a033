// Throughput of the receive endpoint against the disk it stores to:
//
//   BM_PushThroughput  2,000 pushes over 16 keep-alive loopback connections
//                      from 4 client addresses
//                      into a real store (every commit synced), against the
//                      bound 1 / (2 x median fdatasync) of a 4 KiB overwrite
//                      measured in the same directory in the same run (each
//                      push is one commit, which syncs at least twice).
//                      Counters: pushes_per_s, bound_per_s, fdatasync_us and
//                      ratio (pushes_per_s / bound_per_s, target >= 0.8).
//                      /0: the log goes nowhere. /1 (loaded): the log runs
//                      at level info through the fan-out into the same
//                      store, as in the interactive mode, so every push
//                      also logs a line that is stored, and a reader
//                      drains the status channel.
//
// Wall-clock time: the work is waiting for the disk.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "common/channel.h"
#include "common/format.h"
#include "logfilter/log_fan_out.h"
#include "logfilter/logger.h"
#include "restsms/incoming.h"
#include "restsms/store_binding.h"
#include "server/message_store.h"

namespace ruvo::restsms {
namespace {

constexpr int kConnections = 16;
constexpr int kPushes = 2000;

class NullLog : public Writer {
 public:
  Result<size_t> Write(std::string_view bytes) override { return bytes.size(); }
};

double MedianFdatasyncSeconds(const std::filesystem::path& dir, int rounds) {
  const std::string path = (dir / "sync-probe").string();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  const std::string page(4096, 'x');
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (::pwrite(fd, page.data(), page.size(), 0) < 0) break;
    ::fdatasync(fd);
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  ::close(fd);
  std::sort(times.begin(), times.end());
  return times.empty() ? 0 : times[times.size() / 2];
}

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

// Pushes `total` records over kConnections connections; returns the seconds.
double PushAll(int port, int total, int round) {
  const std::string url = Sprintf("http://127.0.0.1:%d/", port);
  std::atomic<int> failures{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pushers;
  pushers.reserve(kConnections);
  for (int t = 0; t < kConnections; ++t) {
    pushers.emplace_back([&, t] {
      CURL* easy = curl_easy_init();
      curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
      curl_easy_setopt(easy, CURLOPT_PROXY, "");
      // The listener serves at most 8 connections from one address: the
      // connections come from several loopback addresses, as from several
      // phones.
      const std::string from = Sprintf("host!127.0.0.%d", 2 + t % 4);
      curl_easy_setopt(easy, CURLOPT_INTERFACE, from.c_str());
      curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Discard);
      for (int i = t; i < total; i += kConnections) {
        const std::string body =
            Sprintf(R"({"from":"+1555%07d","text":"r%d-%d","receivedStamp":%d})", t, round, i, i);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
        long status = 0;
        const CURLcode code = curl_easy_perform(easy);
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        if (code != CURLE_OK || status != 200) {
          if (failures++ == 0) {
            std::fprintf(stderr, "restsms_bench: first failed push: %s, status %ld\n",
                         curl_easy_strerror(code), status);
          }
        }
      }
      curl_easy_cleanup(easy);
    });
  }
  for (auto& pusher : pushers) pusher.join();
  if (failures > 0) std::fprintf(stderr, "restsms_bench: %d pushes failed\n", failures.load());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_PushThroughput(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / Sprintf("restsms-bench-%d", ::getpid());
  std::filesystem::remove_all(dir);
  auto store = server::OpenMessageStore((dir / "ruvo.db").string());
  if (!store.ok()) {
    state.SkipWithError(store.error().message().c_str());
    return;
  }
  const bool loaded = state.range(0) != 0;
  logfilter::StdFilterReset();
  auto status_lines = std::make_shared<logfilter::StatusLines>(12);
  std::thread status_reader([status_lines] {
    while (status_lines->Receive().has_value()) {
    }
  });
  std::shared_ptr<Writer> log = std::make_shared<NullLog>();
  std::shared_ptr<logfilter::LogFanOut> fan_out;
  if (loaded) {
    logfilter::SetDefaultLevel(logfilter::Level::kInfo);
    // Not owned: the store outlives the log's use of it.
    std::shared_ptr<Writer> sink(store->get(), [](Writer*) {});
    fan_out = logfilter::MakeLogFanOut(std::move(sink), status_lines);
    log = fan_out;
  }
  auto previous = logfilter::SetOutput(log);
  PushEvents pushes;
  auto listener = StartIncoming("127.0.0.1:0", StoreProcessRaw(**store), pushes);
  if (!listener.ok()) {
    state.SkipWithError(listener.error().message().c_str());
    return;
  }
  double push_seconds = 0;
  double sync_seconds = 0;
  int rounds = 0;
  for (auto _ : state) {
    push_seconds += PushAll((*listener)->port(), kPushes, rounds);
    sync_seconds += MedianFdatasyncSeconds(dir, 101);
    ++rounds;
  }
  (*listener)->Stop();
  logfilter::SetOutput(previous);
  if (fan_out) fan_out->Stop(std::chrono::milliseconds::max());
  status_lines->Close();
  status_reader.join();
  (void)(*store)->Close();
  logfilter::StdFilterReset();
  std::filesystem::remove_all(dir);

  const double pushes_per_s = kPushes * rounds / push_seconds;
  const double fdatasync = sync_seconds / rounds;
  const double bound = 1.0 / (2.0 * fdatasync);
  state.counters["pushes_per_s"] = pushes_per_s;
  state.counters["fdatasync_us"] = fdatasync * 1e6;
  state.counters["bound_per_s"] = bound;
  state.counters["ratio"] = pushes_per_s / bound;
}
BENCHMARK(BM_PushThroughput)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace ruvo::restsms
