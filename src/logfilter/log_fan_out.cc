#include "logfilter/log_fan_out.h"

#include <system_error>
#include <thread>
#include <utility>

namespace ruvo::logfilter {

LogFanOut::LogFanOut(std::shared_ptr<Writer> writer, std::shared_ptr<Channel<std::string>> channel)
    : writer_(std::move(writer)), channel_(std::move(channel)) {}

Result<size_t> LogFanOut::Write(std::string_view bytes) {
  if (channel_) {
    std::string copy(bytes);
    try {
      // The task owns a reference to the channel, so it may outlive the LogFanOut.
      std::thread([channel = channel_, line = std::move(copy)]() mutable {
        channel->Send(std::move(line));
      }).detach();
    } catch (const std::system_error&) {
      // No thread to spare: the status line misses this copy rather than
      // block the logging thread on the user interface; the sink still
      // gets the line.
    }
  }
  if (!writer_) return Error("log sink not set");
  return writer_->Write(bytes);
}

std::shared_ptr<LogFanOut> MakeLogFanOut(std::shared_ptr<Writer> writer,
                                         std::shared_ptr<Channel<std::string>> channel) {
  return std::make_shared<LogFanOut>(std::move(writer), std::move(channel));
}

}  // namespace ruvo::logfilter
