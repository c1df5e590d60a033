#include "restsms-peer/peer.h"

#include <nlohmann/json.hpp>

#include <utility>

#include "common/format.h"

namespace ruvo::restsms_peer {

namespace {

using nlohmann::json;

// Texts from the wire may hold any bytes; invalid UTF-8 shows as U+FFFD.
std::string Dump(const json& value) {
  // Compact output with no indentation, ASCII not forced, and invalid UTF-8 replaced rather than
  // throwing.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

Result<ReplyKind> ParseReplyKind(std::string_view name) {
  if (name == "success") return ReplyKind::kSuccess;
  if (name == "failure") return ReplyKind::kFailure;
  if (name == "empty") return ReplyKind::kEmpty;
  if (name == "notjson") return ReplyKind::kNotJson;
  return Error(Sprintf("unknown reply %q: want success, failure, empty or notjson", name));
}

std::string ReplyBody(const SendReply& reply) {
  switch (reply.kind) {
    case ReplyKind::kSuccess:
    case ReplyKind::kFailure:
      // Success and failure share one shape and differ only in the boolean.
      return Dump(json{{"success", reply.kind == ReplyKind::kSuccess}, {"message", reply.message}});
    case ReplyKind::kEmpty: return "";
    case ReplyKind::kNotJson: return "<html><body>not json</body></html>";
  }
  return "";
}

std::string RecordJson(const restsms::HttpRequest& request) {
  json query = json::object();
  // A key seen more than once keeps the value assigned last.
  for (const auto& [key, value] : request.query) query[key] = value;
  json headers = json::object();
  for (const auto& [key, value] : request.headers) headers[key] = value;
  return Dump(json{{"method", request.method},
                   {"path", request.path},
                   {"target", request.raw_target},
                   {"query", query},
                   {"headers", headers},
                   {"body", request.body}});
}

SendEndpoint::SendEndpoint(SendReply reply, Recorder record)
    : reply_(std::move(reply)), record_(std::move(record)) {}

SendEndpoint::~SendEndpoint() { Stop(); }

Result<std::unique_ptr<SendEndpoint>> SendEndpoint::Start(std::string_view address, SendReply reply,
                                                          Recorder record) {
  // new rather than make_unique, because the constructor is private.
  std::unique_ptr<SendEndpoint> endpoint(new SendEndpoint(std::move(reply), std::move(record)));
  SendEndpoint* self = endpoint.get();
  restsms::HttpServerOptions options;
  options.too_large_status = 413;
  options.too_large_body = "too large";
  auto server = restsms::HttpServer::Start(
      address,
      [self](const restsms::HttpRequest& request, restsms::HttpReplyWriter& writer) {
        self->Handle(request, writer);
      },
      options);
  // On failure the endpoint is destroyed here; its destructor's Stop finds server_ null and only
  // sets the flag.
  if (!server.ok()) return server.error();
  // server_ is set only now, so port() is usable only on a successful Start.
  endpoint->server_ = std::move(*server);
  return endpoint;
}

void SendEndpoint::Handle(const restsms::HttpRequest& request, restsms::HttpReplyWriter& writer) {
  // The record is written before the delay, so a request shows up even when its reply is cut short
  // or never sent.
  if (record_) record_(RecordJson(request));
  if (reply_.delay.count() > 0) {
    std::unique_lock lock(mu_);
    // The predicate makes the wait end at once once Stop has run, and it also guards against
    // spurious wakeups.
    stopping_cv_.wait_for(lock, reply_.delay, [this] { return stopping_; });
  }
  // Status and body are set independently: --reply failure --status 200 sends a failure body with
  // status 200.
  writer.Reply(reply_.status, ReplyBody(reply_));
}

void SendEndpoint::Stop() {
  {
    std::lock_guard lock(mu_);
    // The flag is set under mu_, so a handler that checks it before waiting cannot miss the notify
    // that follows.
    stopping_ = true;
  }
  stopping_cv_.notify_all();
  if (server_) server_->Stop();
}

std::string PushBody(std::string_view from, std::string_view text, int64_t received_stamp_ms) {
  return Dump(json{{"from", from}, {"text", text}, {"receivedStamp", received_stamp_ms}});
}

Result<restsms::HttpReply> Push(std::string_view target, std::string_view body,
                                std::chrono::milliseconds timeout) {
  std::string url(target);
  if (url.find("://") == std::string::npos) url = "http://" + url + "/";
  restsms::PostOptions options;
  options.timeout = timeout;
  Result<restsms::HttpReply> reply =
      restsms::HttpPost(url, {"Content-Type: application/json"}, options, body);
  // The error is wrapped with the final URL, so a bad address shows what was actually tried.
  if (!reply.ok()) return Errorf("push to %s: %w", url, reply.error());
  return reply;
}

}  // namespace ruvo::restsms_peer
