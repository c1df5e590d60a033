// The receive endpoint: the HTTP listener that takes RestSMS's pushes.
//
// Every request, whatever its path and method, carries one JSON message
// record in its body. The handler stores it, answers 200 "OK" (or 500
// "wop wop" when the body cannot be stored), and then tells the push events'
// subscribers what was stored. A phone that missed an answer pushes the same
// message again: such a repeat gets the same "OK" but is neither stored nor
// told a second time. Last, the subscribers are told how every push ended, a
// repeat's success included.
//
// Thread safety: HandleIncoming runs on the server's connection threads,
// several at once; it keeps no state of its own. The store function and the
// push events must outlive the listener.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "restsms/http_server.h"
#include "restsms/push_events.h"

namespace ruvo::restsms {

inline constexpr char kIncomingOK[] = "OK";
inline constexpr char kIncomingFailed[] = "wop wop";

// What the store made of a push: the sender as pushed, the text, and the
// time the phone received it; `repeat` when the push was a copy of a message
// already stored, so that nothing new was stored.
struct ProcessedPush {
  std::string from;
  std::string text;
  std::chrono::system_clock::time_point at;
  bool repeat = false;
};

// Decodes and stores one pushed body (the message store's ProcessRaw).
using ProcessRawFunc = std::function<Result<ProcessedPush>(std::string_view raw)>;

// Handles one push whose body has been read in full.
void HandleIncoming(const ProcessRawFunc& store, const PushEvents& events, std::string_view body,
                    HttpReplyWriter& reply);

// The limits the listener applies; the defaults suit a phone on the LAN.
HttpServerOptions IncomingServerOptions();

// Starts the listener on `address` with HandleIncoming for every path.
Result<std::unique_ptr<HttpServer>> StartIncoming(
    std::string_view address, ProcessRawFunc store, const PushEvents& events,
    HttpServerOptions options = IncomingServerOptions());

// The listener task: serves on `address` for the rest of the process. When the
// listener cannot start it logs "Error: listen ADDRESS: reason" and returns
// at once: the program runs on without a receive endpoint.
void ServeIncoming(std::string_view address, ProcessRawFunc store, const PushEvents& events);

}  // namespace ruvo::restsms
