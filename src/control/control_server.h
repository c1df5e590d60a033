// The running interface's control socket: a Unix stream socket that serves
// the scripting subcommands (protocol.h) on threads of its own, so that no
// request, however large or slow, holds up the interface.
//
//   auto server = ControlServer::Start(path, [&](const Request& r, const Output& out) {
//     out("some output");                 // data frames
//     return OkStatus();                  // the end frame
//   });
//   ...
//   (*server)->Stop();                     // the socket file is removed
//
// Every connection's peer credentials (SO_PEERCRED) are checked before a
// byte of it is read: another user gets "permission denied" and is closed.
// A request must arrive whole within kRequestTimeout and be at most
// kMaxRequestBytes; otherwise the client gets an error and is closed.
//
// Bursts are accepted: the listen backlog holds kListenBacklog connections
// not yet accepted, and one thread reads the requests of up to
// kMaxConnections connections at once, so a client that sends nothing only
// waits out its own time limit and keeps nobody else out. Whole requests go
// to kWorkers worker threads in the order they arrived. An attached
// screen's "attach" keeps its worker for as long as the screen stays;
// another worker takes its place kStartOwedWorkersAfter later (the screen's
// first answer does not share the machine with starting a thread). A
// connection beyond kMaxConnections gets "busy".
//
// Thread safety: Start and Stop from one thread. The handler runs on the
// worker threads, several at once; it and what it uses must outlive every
// request (worker threads are not joined by Stop).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "common/error.h"
#include "control/protocol.h"

namespace ruvo::control {

inline constexpr std::chrono::milliseconds kRequestTimeout{5000};
inline constexpr int kListenBacklog = 512;
inline constexpr int kMaxConnections = 512;
inline constexpr int kWorkers = 8;
inline constexpr std::chrono::milliseconds kStartOwedWorkersAfter{20};
inline constexpr std::chrono::milliseconds kStalledClientLimit{1000};

class ControlServer {
 public:
  // Writes one piece of output to the client; false once the client is gone.
  using Output = std::function<bool(std::string_view bytes)>;
  // `skipped` takes one line (without its line break) for the client's
  // standard error about a piece that could not be produced.
  //
  // `out_now` writes a piece only when the client has room for it at once
  // (for a stream whose pieces another thread hands over as they happen):
  // false, with nothing written, when the client would keep the caller
  // waiting or is gone. A piece begun is written whole; a client that takes
  // no more of it for kStalledClientLimit is hung up on. It must not be
  // called while `out` writes.
  using Handler = std::function<Status(const Request& request, const Output& out,
                                       const Output& skipped, const Output& out_now)>;

  // Binds the socket at `path` (mode 0600), replacing a file left there by a
  // run that ended without removing it, and starts serving. The directory
  // must exist (PrepareSocketDirectory).
  static Result<std::unique_ptr<ControlServer>> Start(const std::string& path, Handler handler);

  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Stops accepting and removes the socket file. Requests being served run
  // to their end. Idempotent.
  void Stop();

  const std::string& path() const { return path_; }

  struct Shared;

 private:
  ControlServer(std::string path, int listen_fd, const int wake_fd[2],
                std::shared_ptr<Shared> shared);
  void AcceptLoop();

  std::string path_;
  int listen_fd_;
  int wake_fd_[2];
  std::shared_ptr<Shared> shared_;
  std::thread acceptor_;
  bool stopped_ = false;
};

}  // namespace ruvo::control
