// Turning a "host:port" listen address into a bound, listening TCP socket.
//
// Accepted forms: "0.0.0.0:9192", "127.0.0.1:0", "[::1]:9192", "[::]:9192",
// ":9192" (every interface, IPv6 and IPv4), "localhost:9192" (the first
// address the name resolves to). The port may be a service name ("http").
// Port 0 picks a free port.
//
// Pure apart from the socket calls; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace ruvo::restsms {

struct HostPort {
  std::string host;  // without brackets; empty for every interface
  std::string port;
};

// Splits at the last colon; an IPv6 host is written in square brackets.
Result<HostPort> SplitHostPort(std::string_view address);

// A listening socket (close-on-exec, SO_REUSEADDR) bound to `address`, or
// the failure of the step that went wrong. The caller owns the descriptor.
Result<int> ListenTcp(std::string_view address, int backlog);

// A listener's failure on `address` as the program reports it: "listen
// ADDRESS: reason", the reason without the socket layer's own prefix (which
// would repeat the address), e.g. "listen 0.0.0.0:9192: bind: Address
// already in use".
Error ListenError(std::string_view address, const Error& cause);

// The port a bound socket listens on, or -1.
int LocalPort(int fd);

}  // namespace ruvo::restsms
