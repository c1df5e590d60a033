// Test support for the discovery tests: a log capture and peers that
// advertise themselves inside a test namespace.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/writer.h"
#include "logfilter/logger.h"
#include "mdns/responder.h"
#include "mdns/testing_netns.h"

namespace ruvo::restsms::testing {

// Collects every log line while alive (all levels).
class LogCapture : public Writer {
 public:
  static std::shared_ptr<LogCapture> Install() {
    auto capture = std::make_shared<LogCapture>();
    logfilter::StdFilterReset();
    capture->previous_ = logfilter::SetOutput(capture);
    return capture;
  }
  void Uninstall() { logfilter::SetOutput(previous_); }

  Result<size_t> Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(bytes);
    return bytes.size();
  }
  // Lines containing `text`, in order.
  std::vector<std::string> Matching(const std::string& text) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const std::string& l : lines_) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  std::vector<std::string> All() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::shared_ptr<Writer> previous_;
};

// Advertises `instance` of _http._tcp from inside namespace `ns`.
inline std::unique_ptr<mdns::Responder> AdvertiseIn(const std::string& ns,
                                                    const std::string& instance, int port,
                                                    const std::string& host_name) {
  std::unique_ptr<mdns::Responder> responder;
  ruvo::testing::RunIn(ns, [&] {
    auto r = mdns::Responder::Register(
        {.instance = instance, .service = "_http._tcp", .port = port, .host_name = host_name});
    ASSERT_TRUE(r.ok()) << r.error().message();
    responder = std::move(*r);
  });
  return responder;
}

}  // namespace ruvo::restsms::testing
