// The fan-out of the interactive mode: every kept log line goes to the
// store's log sink and a copy goes to the status channel that the user
// interface shows.
//
// A line logged here is only queued: one writer thread of the fan-out's own
// stores the lines that wait, all of them in one WriteBatch of the sink (for
// the store, one transaction), in the order they were logged, and then
// offers each to the status channel. So a thread that logs never waits for
// the disk or for the interface, and logging starts no thread.
//
// The queue is bounded (kDefaultQueueLines lines, kDefaultQueueBytes bytes).
// When a line does not fit, the oldest waiting line below Info (Trace, Debug
// or without a level word) makes room; only when none waits does the oldest
// line of any level. Every line dropped is counted, and once the writer has
// caught up it logs "Error: log queue full: N lines dropped" a single time for
// all lines dropped since it last said so.
//
// The status channel is offered each line without waiting: when it is full,
// its oldest line (one the status line would have replaced anyway) makes
// room for the new one.
//
// Lines logged just before the process ends reach the sink only if the
// entry calls Flush or Stop first, since the process ends without running
// destructors.
//
// Thread-safe: every method may be called from any thread, except that Stop
// and the destructor must not be called by the writer thread itself (that
// is, not from the sink).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "common/channel.h"
#include "common/error.h"
#include "common/mutex.h"
#include "common/writer.h"
#include "logfilter/level.h"
#include "logfilter/logger.h"

namespace ruvo::logfilter {

inline constexpr size_t kDefaultQueueLines = 4096;

// A kept line on its way to the status line, with the moment it was logged.
// A line reaches the status line after the store has it, so later than news
// the interface shows itself; the moment tells the two apart.
struct StatusLine {
  std::string text;
  std::chrono::steady_clock::time_point logged;
};
using StatusLines = Channel<StatusLine>;
inline constexpr size_t kDefaultQueueBytes = 4 << 20;

class LogFanOut : public LevelWriter {
 public:
  struct Limits {
    size_t lines = kDefaultQueueLines;
    size_t bytes = kDefaultQueueBytes;
  };

  // Starts the writer thread. `writer` or `channel` may be null: the lines
  // then go only to the other one.
  LogFanOut(std::shared_ptr<Writer> writer, std::shared_ptr<StatusLines> channel, Limits limits);
  // Stop.
  ~LogFanOut() override;
  LogFanOut(const LogFanOut&) = delete;
  LogFanOut& operator=(const LogFanOut&) = delete;

  // Queues the line and returns its length at once; after Stop the line is
  // dropped and the result is an error.
  Result<size_t> WriteLine(Level level, std::string_view bytes) EXCLUDES(mu_) override;

  // Waits until every line queued before the call has been handed to the
  // sink and the channel (or dropped), or until `timeout` has passed; false
  // in that case. milliseconds::max() waits as long as it takes. The sink's
  // failures are not reported here.
  bool Flush(std::chrono::milliseconds timeout) EXCLUDES(mu_);

  // Flushes (waiting at most `timeout`), then ends the writer thread; lines
  // written afterwards are dropped. Idempotent.
  void Stop(std::chrono::milliseconds timeout) EXCLUDES(mu_);

  // Lines dropped because the queue was full, since the start.
  uint64_t dropped() const EXCLUDES(mu_);

 private:
  struct Queued {
    uint64_t seq;  // order of arrival
    std::string bytes;
    std::chrono::steady_clock::time_point logged;
  };

  void Run() EXCLUDES(mu_);
  // Drops waiting lines until one more line of `incoming` bytes fits;
  // false when the incoming line itself is the one to drop (it is low and
  // only higher lines wait).
  bool MakeRoomLocked(size_t incoming, bool incoming_low) REQUIRES(mu_);

  const std::shared_ptr<Writer> writer_;
  const std::shared_ptr<StatusLines> channel_;
  const Limits limits_;

  mutable Mutex mu_;
  CondVar wake_;     // a line was queued, or stopping_ was set
  CondVar settled_;  // done_ advanced, or the writer ended
  // Waiting lines below Info and the rest, each oldest first; the writer
  // merges them by seq.
  std::deque<Queued> low_ GUARDED_BY(mu_);
  std::deque<Queued> high_ GUARDED_BY(mu_);
  size_t queued_bytes_ GUARDED_BY(mu_) = 0;
  uint64_t next_seq_ GUARDED_BY(mu_) = 0;  // seq of the next line written
  uint64_t done_ GUARDED_BY(mu_) = 0;      // every line with seq < done_ is handled
  uint64_t dropped_ GUARDED_BY(mu_) = 0;
  uint64_t unreported_drops_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  bool ended_ GUARDED_BY(mu_) = false;  // the writer thread has left its loop
  Mutex stop_mu_;                       // serialises Stop and the destructor
  std::thread thread_ GUARDED_BY(stop_mu_);
};

std::shared_ptr<LogFanOut> MakeLogFanOut(std::shared_ptr<Writer> writer,
                                         std::shared_ptr<StatusLines> channel,
                                         LogFanOut::Limits limits = {});

}  // namespace ruvo::logfilter
