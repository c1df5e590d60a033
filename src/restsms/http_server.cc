#include "restsms/http_server.h"

#include <microhttpd.h>
#include <unistd.h>

#include "common/format.h"
#include "common/mutex.h"
#include "restsms/listen_address.h"
#include "restsms/request_deadline.h"

namespace ruvo::restsms {

namespace {

constexpr int kBacklog = 1024;
// How far past the cap an undeclared body is read before the connection is
// closed without a reply.
constexpr size_t kMaxDroppedFactor = 8;

// What is known of one request while its body arrives.
struct RequestState {
  HttpRequest request;
  bool headers_seen = false;
  bool too_large = false;
  bool replied = false;
  size_t dropped = 0;  // body bytes read past the cap
};

class MhdReplyWriter : public HttpReplyWriter {
 public:
  MhdReplyWriter(MHD_Connection* connection, RequestState* state)
      : connection_(connection), state_(state) {}

  void Reply(int status, std::string_view body) override {
    if (state_->replied) return;
    state_->replied = true;
    MHD_Response* response = MHD_create_response_from_buffer(
        body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain; charset=utf-8");
    MHD_queue_response(connection_, static_cast<unsigned>(status), response);
    MHD_destroy_response(response);
  }

 private:
  MHD_Connection* connection_;
  RequestState* state_;
};

// The library refuses connections beyond its own limit before we see them,
// so it gets room above the budget: the budget is kept by closing the
// connection that waited longest for its request (RequestDeadlines), which
// the library cannot do. The room covers connections that were closed to
// admit others and whose threads are still ending.
unsigned HardConnectionLimit(const HttpServerOptions& options) {
  return options.connection_limit == 0 ? 0 : options.connection_limit * 2;
}

MHD_Result CollectPair(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* pairs = static_cast<std::vector<std::pair<std::string, std::string>>*>(cls);
  pairs->emplace_back(key != nullptr ? key : "", value != nullptr ? value : "");
  return MHD_YES;
}

}  // namespace

struct HttpServer::Impl {
  HttpHandler handler;
  HttpServerOptions options;
  Mutex stop_mu;
  MHD_Daemon* daemon GUARDED_BY(stop_mu) = nullptr;
  int listen_fd = -1;
  std::unique_ptr<RequestDeadlines> deadlines;

  static void Connection(void* cls, MHD_Connection* connection, void**,
                         MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<Impl*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      const MHD_ConnectionInfo* info =
          MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      if (info != nullptr) self->deadlines->Started(connection, info->connect_fd);
    } else {
      self->deadlines->Closed(connection);
    }
  }

  static void* LogUri(void*, const char* uri, MHD_Connection*) {
    auto* state = new RequestState;
    state->request.raw_target = uri != nullptr ? uri : "";
    return state;
  }

  static void Completed(void* cls, MHD_Connection* connection, void** con_cls,
                        MHD_RequestTerminationCode) {
    delete static_cast<RequestState*>(*con_cls);
    *con_cls = nullptr;
    static_cast<Impl*>(cls)->deadlines->Finished(connection);
  }

  static MHD_Result Access(void* cls, MHD_Connection* connection, const char* url,
                           const char* method, const char*, const char* upload_data,
                           size_t* upload_data_size, void** con_cls) {
    auto* self = static_cast<Impl*>(cls);
    auto* state = static_cast<RequestState*>(*con_cls);
    if (state == nullptr) {  // the URI log callback did not run
      state = new RequestState;
      *con_cls = state;
    }
    MhdReplyWriter writer(connection, state);
    if (!state->headers_seen) {
      state->headers_seen = true;
      state->request.method = method != nullptr ? method : "";
      state->request.path = url != nullptr ? url : "";
      MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, &CollectPair,
                                &state->request.query);
      MHD_get_connection_values(connection, MHD_HEADER_KIND, &CollectPair, &state->request.headers);
      // A declared length over the cap is refused before any of it is read.
      const char* length =
          MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
      if (length != nullptr) {
        char* end = nullptr;
        const unsigned long long declared = std::strtoull(length, &end, 10);
        if (declared > self->options.max_body) state->too_large = true;
      }
      if (state->too_large) {
        writer.Reply(self->options.too_large_status, self->options.too_large_body);
      }
      return MHD_YES;
    }
    if (*upload_data_size != 0) {
      const size_t size = *upload_data_size;
      *upload_data_size = 0;
      if (state->too_large) {
        // A body without a declared length ran over the cap: it is read and
        // dropped so that the refusal can be sent once it ends, but a sender
        // that keeps going is cut off.
        state->dropped += size;
        return state->dropped > kMaxDroppedFactor * self->options.max_body ? MHD_NO : MHD_YES;
      }
      if (state->request.body.size() + size > self->options.max_body) {
        state->too_large = true;
        state->dropped = state->request.body.size() + size;
        std::string().swap(state->request.body);
        return MHD_YES;
      }
      state->request.body.append(upload_data, size);
      return MHD_YES;
    }
    if (state->too_large) {
      writer.Reply(self->options.too_large_status, self->options.too_large_body);
      return MHD_YES;
    }
    if (state->replied) return MHD_YES;
    self->deadlines->Arrived(connection);
    self->handler(state->request, writer);
    if (!state->replied) writer.Reply(500, "");
    return MHD_YES;
  }
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl, int port) : impl_(std::move(impl)), port_(port) {}

HttpServer::~HttpServer() { Stop(); }

Result<std::unique_ptr<HttpServer>> HttpServer::Start(std::string_view address, HttpHandler handler,
                                                      HttpServerOptions options) {
  Result<int> fd = ListenTcp(address, kBacklog);
  if (!fd.ok()) return fd.error();
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  impl->options = std::move(options);
  impl->listen_fd = *fd;
  impl->deadlines = std::make_unique<RequestDeadlines>(impl->options.request_deadline,
                                                       impl->options.connection_limit);
  const int port = LocalPort(*fd);

  const unsigned flags =
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL;
  MHD_Daemon* daemon = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &Impl::Access, impl.get(), MHD_OPTION_LISTEN_SOCKET,
      static_cast<MHD_socket>(*fd), MHD_OPTION_CONNECTION_LIMIT, HardConnectionLimit(impl->options),
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<unsigned>(impl->options.per_address_limit),
      MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(impl->options.idle_timeout.count()),
      MHD_OPTION_URI_LOG_CALLBACK, &Impl::LogUri, nullptr, MHD_OPTION_NOTIFY_COMPLETED,
      &Impl::Completed, impl.get(), MHD_OPTION_NOTIFY_CONNECTION, &Impl::Connection, impl.get(),
      MHD_OPTION_END);
  if (daemon == nullptr) {
    ::close(*fd);
    return Error(Sprintf("listen %s: cannot start the HTTP server", address));
  }
  {
    MutexLock lock(impl->stop_mu);
    impl->daemon = daemon;
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl), port));
}

void HttpServer::Stop() {
  if (!impl_) return;
  MutexLock lock(impl_->stop_mu);
  if (impl_->daemon != nullptr) {
    MHD_stop_daemon(impl_->daemon);
    impl_->daemon = nullptr;
  }
}

}  // namespace ruvo::restsms
