// The pieces of restsms-peer, a stand-in for the phone's RestSMS app: its send
// endpoint, which records every request and answers as told, and its pushes
// of received messages to ruvo's listener.
//
// Thread safety: SendEndpoint's recorder callback runs on the server's
// connection threads, possibly several at once; Stop may be called from any
// thread. The free functions are safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"
#include "restsms/http_post.h"
#include "restsms/http_server.h"

namespace ruvo::restsms_peer {

enum class ReplyKind {
  kSuccess,  // {"success":true,"message":...}
  kFailure,  // {"success":false,"message":...}
  kEmpty,    // an empty body
  kNotJson,  // a body that is not JSON
};

// How the send endpoint answers every request.
struct SendReply {
  ReplyKind kind = ReplyKind::kSuccess;
  std::string message = "sent";
  int status = 200;
  std::chrono::milliseconds delay{0};  // wait this long before answering
};

// Parses "success", "failure", "empty" or "notjson".
Result<ReplyKind> ParseReplyKind(std::string_view name);

// The reply body for `reply`.
std::string ReplyBody(const SendReply& reply);

// One request as a single JSON line (no newline): method, path, target (raw),
// query (decoded keys and values), headers, body.
std::string RecordJson(const restsms::HttpRequest& request);

class SendEndpoint {
 public:
  using Recorder = std::function<void(const std::string& json_line)>;

  static Result<std::unique_ptr<SendEndpoint>> Start(std::string_view address, SendReply reply,
                                                     Recorder record);
  ~SendEndpoint();  // Stop()

  int port() const { return server_->port(); }
  // Cuts delayed replies short, then stops the server.
  void Stop();

 private:
  SendEndpoint(SendReply reply, Recorder record);
  void Handle(const restsms::HttpRequest& request, restsms::HttpReplyWriter& writer);

  const SendReply reply_;
  const Recorder record_;
  std::unique_ptr<restsms::HttpServer> server_;
  std::mutex mu_;
  std::condition_variable stopping_cv_;
  bool stopping_ = false;  // guarded by mu_
};

// A message record as the phone pushes it.
std::string PushBody(std::string_view from, std::string_view text, int64_t received_stamp_ms);

// POSTs `body` to `target`: "host:port" (sent to path "/") or a full URL.
Result<restsms::HttpReply> Push(std::string_view target, std::string_view body,
                                std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace ruvo::restsms_peer
