/*
 * Turns a "host:port" string into a listening TCP descriptor. SplitHostPort separates host and
 * port. ListenTcp resolves them with getaddrinfo and hands each candidate in turn to BindAndListen
 * until one binds; if an IPv6 wildcard listen fails, it retries once on the IPv4 wildcard.
 * Socket-step errors carry a "listen tcp: OP" prefix, which ListenError strips when it rewrites
 * them as "listen ADDRESS: reason". LocalPort reads back the port the kernel actually bound, which
 * matters after asking for port 0.
 */
#include "restsms/listen_address.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/format.h"
#include "common/system_error.h"

namespace ruvo::restsms {

namespace {

// "listen tcp: OP: reason".
Error ListenCallError(std::string_view op, int err) {
  // ListenError strips the "listen tcp: " prefix, so changing it here would make the address
  // appear twice in reports.
  return SystemError(Sprintf("listen tcp: %s", op), err);
}

// Tries one getaddrinfo result. Every failure after socket() closes the descriptor before
// returning; on success the caller owns it. For AF_INET6, `dual_stack` clears IPV6_V6ONLY so the
// same socket also accepts IPv4 clients.
Result<int> BindAndListen(const addrinfo& ai, int backlog, bool dual_stack) {
  const int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC, ai.ai_protocol);
  if (fd < 0) return ListenCallError("socket", errno);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (ai.ai_family == AF_INET6) {
    const int v6only = dual_stack ? 0 : 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  if (::bind(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
    // errno is saved first because close() may overwrite it.
    const int err = errno;
    ::close(fd);
    return ListenCallError("bind", err);
  }
  if (::listen(fd, backlog) != 0) {
    const int err = errno;
    ::close(fd);
    return ListenCallError("listen", err);
  }
  return fd;
}

}  // namespace

// Examples: "[::1]:9192" gives host "::1" and port "9192"; ":9192" gives an empty host; "::1:80"
// is refused because the unbracketed host contains colons. An empty port, as in "host:", is not
// rejected here.
Result<HostPort> SplitHostPort(std::string_view address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return Error(Sprintf("address %s: missing port in address", address));
  }
  std::string_view host = address.substr(0, colon);
  const std::string_view port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return Error(Sprintf("address %s: missing ']' in address", address));
    // "[]" becomes an empty host, the same as every interface.
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of("[]") != std::string_view::npos ||
             host.find(':') != std::string_view::npos) {
    return Error(Sprintf("address %s: too many colons in address", address));
  }
  return HostPort{std::string(host), std::string(port)};
}

Result<int> ListenTcp(std::string_view address, int backlog) {
  Result<HostPort> split = SplitHostPort(address);
  if (!split.ok()) return split.error();
  const bool any = split->host.empty();

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  // The wildcard starts with IPv6 so that one dual-stack socket serves both families; a named host
  // lets the resolver return either family.
  hints.ai_family = any ? AF_INET6 : AF_UNSPEC;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(any ? nullptr : split->host.c_str(), split->port.c_str(), &hints, &found);
  if (rc != 0 && any) {
    // No IPv6 on this machine: every IPv4 interface then.
    hints.ai_family = AF_INET;
    rc = ::getaddrinfo(nullptr, split->port.c_str(), &hints, &found);
  }
  if (rc != 0) {
    return Error(Sprintf("listen tcp %s: %s", address, ::gai_strerror(rc)), ErrorCode::kNameLookup);
  }
  // Each failed attempt overwrites `result`, so a total failure reports the last candidate's
  // error.
  Result<int> result = Error("listen tcp: no address");
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    result = BindAndListen(*ai, backlog, any);
    if (result.ok()) break;
  }
  // If the second lookup also fails, `result` keeps the IPv6 error.
  if (!result.ok() && any && found->ai_family == AF_INET6) {
    // An IPv6 socket API without an IPv6 stack: fall back to IPv4.
    ::freeaddrinfo(found);
    // Cleared so that the freeaddrinfo below skips the list already freed if the IPv4 lookup
    // fails.
    found = nullptr;
    hints.ai_family = AF_INET;
    if (::getaddrinfo(nullptr, split->port.c_str(), &hints, &found) == 0) {
      result = BindAndListen(*found, backlog, false);
    }
  }
  if (found != nullptr) ::freeaddrinfo(found);
  return result;
}

Error ListenError(std::string_view address, const Error& cause) {
  std::string_view reason = cause.message();
  for (const std::string& prefix : {Sprintf("listen tcp %s: ", address), std::string("listen tcp: "),
                                    Sprintf("listen %s: ", address)}) {
    if (reason.starts_with(prefix)) {
      reason.remove_prefix(prefix.size());
      break;
    }
  }
  return Error(Sprintf("listen %s: %s", address, reason), cause.code());
}

int LocalPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Any failure or an unknown address family yields -1.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return -1;
}

}  // namespace ruvo::restsms
