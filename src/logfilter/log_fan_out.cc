#include "logfilter/log_fan_out.h"

#include <utility>
#include <vector>

#include "logfilter/log.h"

namespace ruvo::logfilter {
namespace {

// Lines below Info are the first to go when the queue is full.
bool IsLow(Level level) { return static_cast<int>(level) < static_cast<int>(Level::kInfo); }

}  // namespace

LogFanOut::LogFanOut(std::shared_ptr<Writer> writer, std::shared_ptr<StatusLines> channel,
                     Limits limits)
    : writer_(std::move(writer)), channel_(std::move(channel)), limits_(limits) {
  MutexLock stop(stop_mu_);
  thread_ = std::thread([this] { Run(); });
}

LogFanOut::~LogFanOut() {
  Stop(std::chrono::milliseconds::max());
  MutexLock stop(stop_mu_);
  // A Stop whose flush timed out left a sink that does not return; the
  // thread still uses this object, so wait for it however long it takes.
  if (thread_.joinable()) thread_.join();
}

Result<size_t> LogFanOut::WriteLine(Level level, std::string_view bytes) {
  MutexLock lock(mu_);
  if (stopping_) return Error("log fan-out stopped");
  const bool low = IsLow(level);
  if (!MakeRoomLocked(bytes.size(), low)) return bytes.size();
  (low ? low_ : high_)
      .push_back(Queued{next_seq_++, std::string(bytes), std::chrono::steady_clock::now()});
  queued_bytes_ += bytes.size();
  wake_.NotifyOne();
  return bytes.size();
}

bool LogFanOut::MakeRoomLocked(size_t incoming, bool incoming_low) {
  while (!(low_.empty() && high_.empty()) && (low_.size() + high_.size() + 1 > limits_.lines ||
                                              queued_bytes_ + incoming > limits_.bytes)) {
    ++dropped_;
    ++unreported_drops_;
    if (low_.empty() && incoming_low) return false;  // the incoming line matters least
    std::deque<Queued>& victims = low_.empty() ? high_ : low_;
    queued_bytes_ -= victims.front().bytes.size();
    victims.pop_front();
  }
  return true;
}

void LogFanOut::Run() {
  MutexLock lock(mu_);
  for (;;) {
    while (!stopping_ && low_.empty() && high_.empty()) wake_.Wait(mu_);
    if (low_.empty() && high_.empty()) break;  // stopping, and all is stored

    std::deque<Queued> low;
    std::deque<Queued> high;
    low.swap(low_);
    high.swap(high_);
    queued_bytes_ = 0;
    const uint64_t taken = next_seq_;
    const uint64_t drops = std::exchange(unreported_drops_, 0);
    lock.Unlock();

    // Back into the order the lines were logged in.
    std::vector<std::string> batch;
    std::vector<std::chrono::steady_clock::time_point> logged;
    batch.reserve(low.size() + high.size());
    logged.reserve(low.size() + high.size());
    auto l = low.begin();
    auto h = high.begin();
    while (l != low.end() || h != high.end()) {
      Queued& next = (h == high.end() || (l != low.end() && l->seq < h->seq)) ? *l++ : *h++;
      batch.push_back(std::move(next.bytes));
      logged.push_back(next.logged);
    }
    // A failing sink loses these lines; there is nowhere else to say so.
    if (writer_) (void)writer_->WriteBatch(batch);
    if (channel_) {
      for (size_t i = 0; i < batch.size(); ++i) {
        (void)channel_->SendReplacingOldest(StatusLine{std::move(batch[i]), logged[i]});
      }
    }
    if (drops > 0) {
      // Logged like any line: it passes the filter and comes back through
      // this queue, after the lines that were kept.
      Log("Error: log queue full: %d lines dropped", drops);
    }

    lock.Lock();
    done_ = taken;
    settled_.NotifyAll();
  }
  ended_ = true;
  settled_.NotifyAll();
}

bool LogFanOut::Flush(std::chrono::milliseconds timeout) {
  const bool forever = timeout == std::chrono::milliseconds::max();
  const auto deadline =
      std::chrono::steady_clock::now() + (forever ? std::chrono::hours(0) : timeout);
  MutexLock lock(mu_);
  const uint64_t target = next_seq_;
  while (done_ < target && !ended_) {
    if (forever) {
      settled_.Wait(mu_);
    } else if (!settled_.WaitUntil(mu_, deadline)) {
      break;
    }
  }
  return done_ >= target;
}

void LogFanOut::Stop(std::chrono::milliseconds timeout) {
  MutexLock stop(stop_mu_);
  if (!thread_.joinable()) return;
  const bool flushed = Flush(timeout);
  {
    MutexLock lock(mu_);
    stopping_ = true;
    wake_.NotifyAll();
  }
  // The writer ends once what is queued is stored: at once after a flush.
  // After a timed-out flush the sink may never return, so only the
  // destructor waits for it.
  if (flushed) thread_.join();
}

uint64_t LogFanOut::dropped() const {
  MutexLock lock(mu_);
  return dropped_;
}

std::shared_ptr<LogFanOut> MakeLogFanOut(std::shared_ptr<Writer> writer,
                                         std::shared_ptr<StatusLines> channel,
                                         LogFanOut::Limits limits) {
  return std::make_shared<LogFanOut>(std::move(writer), std::move(channel), limits);
}

}  // namespace ruvo::logfilter
