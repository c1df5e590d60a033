// The fan-out of the interactive mode: every kept log line goes to the
// store's log sink and a copy goes to the status channel that the user
// interface shows.
//
// Thread-safe: Write may be called from any thread (in practice under the
// line logger's lock). The copy for the channel is sent by a short task of
// its own, so a full channel never blocks the writer; those tasks wait until
// the channel has room, and lines may reach it out of order.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/channel.h"
#include "common/error.h"
#include "common/writer.h"

namespace ruvo::logfilter {

class LogFanOut : public Writer {
 public:
  LogFanOut(std::shared_ptr<Writer> writer, std::shared_ptr<Channel<std::string>> channel);

  // Offers a copy to the channel, then writes the bytes to the log sink and
  // returns what the sink returns.
  Result<size_t> Write(std::string_view bytes) override;

 private:
  const std::shared_ptr<Writer> writer_;
  const std::shared_ptr<Channel<std::string>> channel_;
};

std::shared_ptr<LogFanOut> MakeLogFanOut(std::shared_ptr<Writer> writer,
                                         std::shared_ptr<Channel<std::string>> channel);

}  // namespace ruvo::logfilter
