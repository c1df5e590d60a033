#include "restsms/incoming.h"

#include <condition_variable>
#include <mutex>

#include "logfilter/log.h"
#include "restsms/listen_address.h"

namespace ruvo::restsms {

using logfilter::Log;

void HandleIncoming(const ProcessRawFunc& store, const PushEvents& events, std::string_view body,
                    HttpReplyWriter& reply) {
  Result<ProcessedPush> pushed = store(body);
  if (!pushed.ok()) {
    reply.Reply(500, kIncomingFailed);
    Log("Error: %s", pushed.error().message());
    events.Handled(pushed.error());
    return;
  }
  if (pushed->repeat) {
    // The phone did not see the first answer; the message is already stored
    // and shown, so only the answer is given again.
    // It still tells the interface that pushes are stored again, so that the
    // error of an earlier push leaves the status line.
    Log("Info: repeated push from %s ignored", pushed->from);
    reply.Reply(200, kIncomingOK);
    events.Handled(OkStatus());
    return;
  }
  Log("Info: received message from %s", pushed->from);
  reply.Reply(200, kIncomingOK);
  events.Received(pushed->from, pushed->at, pushed->text);
  events.Handled(OkStatus());
}

HttpServerOptions IncomingServerOptions() {
  HttpServerOptions options;
  options.connection_limit = 64;
  options.idle_timeout = std::chrono::seconds(10);
  options.max_body = 1 << 20;
  options.too_large_status = 500;
  options.too_large_body = kIncomingFailed;
  return options;
}

Result<std::unique_ptr<HttpServer>> StartIncoming(std::string_view address, ProcessRawFunc store,
                                                  const PushEvents& events,
                                                  HttpServerOptions options) {
  auto handler = [store = std::move(store), &events](const HttpRequest& request,
                                                     HttpReplyWriter& reply) {
    HandleIncoming(store, events, request.body, reply);
  };
  return HttpServer::Start(address, std::move(handler), std::move(options));
}

void ServeIncoming(std::string_view address, ProcessRawFunc store, const PushEvents& events) {
  Result<std::unique_ptr<HttpServer>> server = StartIncoming(address, std::move(store), events);
  if (!server.ok()) {
    Log("Error: %s", ListenError(address, server.error()).message());
    return;
  }
  // The server runs on its own threads; this task only keeps it alive.
  std::mutex mu;
  std::condition_variable never;
  std::unique_lock lock(mu);
  never.wait(lock, [] { return false; });
}

}  // namespace ruvo::restsms
