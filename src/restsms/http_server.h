// A small HTTP/1.1 server on libmicrohttpd: one handler for every path and
// method, each connection served on a thread of its own, the request body
// collected in memory.
//
// It faces the local network, so it applies safe limits that no
// well-behaved client meets: at most `max_body` body bytes (a longer body is
// answered with the `too_large_*` reply and not handed to the handler; one
// without a declared length that runs on far past the cap is cut off), at
// most `connection_limit` connections at once and `per_address_limit` from
// one client address (more are closed as they arrive), a connection that
// stays silent for `idle_timeout` is closed, and so is one whose request has
// not arrived whole `request_deadline` after the connection started (or
// after its previous request ended), however steadily it trickles in.
// Malformed HTTP is answered by the library with a 4xx status.
//
// Thread safety: the handler runs on many threads at once. Start, port and
// Stop may be called from any thread; Stop waits for running handlers.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace ruvo::restsms {

struct HttpRequest {
  std::string method;
  std::string path;                                          // decoded path, without the query
  std::string raw_target;                                    // the request target exactly as sent
  std::vector<std::pair<std::string, std::string>> query;    // decoded, in order
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string body;
};

// Sends the reply of one request. Reply may be called once; the bytes leave
// when the handler has returned. A handler that never calls it gets an empty
// 500 reply.
class HttpReplyWriter {
 public:
  virtual ~HttpReplyWriter() = default;
  virtual void Reply(int status, std::string_view body) = 0;
};

using HttpHandler = std::function<void(const HttpRequest& request, HttpReplyWriter& reply)>;

struct HttpServerOptions {
  unsigned connection_limit = 64;
  // 0: no limit per client address.
  unsigned per_address_limit = 8;
  std::chrono::seconds idle_timeout{10};
  // 0: no deadline.
  std::chrono::milliseconds request_deadline{10000};
  size_t max_body = 1 << 20;
  int too_large_status = 500;
  std::string too_large_body = "wop wop";
};

class HttpServer {
 public:
  // Listens on `address` (see listen_address.h) and serves until Stop.
  static Result<std::unique_ptr<HttpServer>> Start(std::string_view address, HttpHandler handler,
                                                   HttpServerOptions options = {});
  ~HttpServer();  // Stop()
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The port the server listens on.
  int port() const { return port_; }
  // Closes the listener and every connection; returns when all handlers have
  // finished. Idempotent.
  void Stop();

  struct Impl;

 private:
  HttpServer(std::unique_ptr<Impl> impl, int port);
  std::unique_ptr<Impl> impl_;
  int port_;
};

}  // namespace ruvo::restsms
