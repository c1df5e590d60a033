/*
 * Turns control messages to and from bytes: frames made of a four-byte big-endian length, a kind
 * byte and a payload; requests as JSON objects; and the JSON end record that closes each answer
 * with its status. EncodeFrame and FrameDecoder carry any payload, EncodeRequest and ParseRequest
 * carry a request inside a JSON frame, and EncodeEnd and ParseEnd carry the outcome. Every JSON
 * object written here carries kProtocolVersion, and ParseRequest refuses any other version before
 * it looks at the command. ParseRequest hands every command it does not name itself to
 * ParseScreenRequest, which also owns the "unknown command" error.
 */
#include "control/protocol.h"

#include <nlohmann/json.hpp>

#include "common/format.h"

namespace ruvo::control {
namespace {

using Json = nlohmann::json;

// Writes compact output without ASCII escaping, and replaces invalid UTF-8 in a string with U+FFFD
// instead of raising an exception, so encoding request or error text with bad bytes cannot throw.
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Every request shape error shares the "bad request: " prefix, and the tests match these messages
// word for word.
Error BadRequest(std::string_view why) { return Error(Sprintf("bad request: %s", why)); }

// A string member, absent as empty; false when present with another type.
bool StringMember(const Json& object, const char* key, std::string& out);
// The requests only attached screens make.
Result<Request> ParseScreenRequest(const Json& j, const std::string& command);

// When the member is absent or null, out is left untouched, so it keeps whatever default the
// caller set before the call.
bool StringMember(const Json& object, const char* key, std::string& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get_ref<const std::string&>();
  return true;
}

}  // namespace

// Example: the payload "{}" gives 00 00 00 02, then the kind byte, then "{}", which is seven bytes
// in all.
std::string EncodeFrame(char kind, std::string_view payload) {
  std::string out;
  out.reserve(kFrameHeaderBytes + payload.size());
  const auto n = static_cast<uint32_t>(payload.size());
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.push_back(kind);
  out.append(payload);
  return out;
}

// Returns an empty optional, not an error, while less than a whole frame is buffered, so callers
// append more and call again. The kind is checked first and then the length, both from the header
// alone, so a bad or oversized frame fails before its payload arrives. The limit is inclusive: a
// payload of exactly max_payload_ bytes passes.
Result<std::optional<Frame>> FrameDecoder::Next() {
  if (pending() < kFrameHeaderBytes) return std::optional<Frame>();
  const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + start_);
  const uint64_t length =
      (uint64_t{p[0]} << 24) | (uint64_t{p[1]} << 16) | (uint64_t{p[2]} << 8) | uint64_t{p[3]};
  const char kind = static_cast<char>(p[4]);
  if (kind != kJsonFrame && kind != kDataFrame && kind != kSkippedFrame) {
    return Error("bad frame");
  }
  if (length > max_payload_) return Error("request too large");
  if (pending() < kFrameHeaderBytes + length) return std::optional<Frame>();
  Frame frame{kind, buffer_.substr(start_ + kFrameHeaderBytes, length)};
  // A consumed frame only moves start_. The buffer is reset once it is fully drained, and
  // otherwise compacted only when more than 65536 bytes and more than half of it are consumed. For
  // example, start_ 120000 of 200000 bytes is erased, while 70000 of 200000 is kept.
  start_ += kFrameHeaderBytes + length;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ > 65536 && start_ * 2 > buffer_.size()) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  return std::optional<Frame>(std::move(frame));
}

// Writes only the members that the command's parser reads. Send writes queue only when it is true,
// found leaves out the json flag, and attach writes pick and count only when pick_first is set, so
// a count without a pick is never sent.
std::string EncodeRequest(const Request& request) {
  Json j = Json::object();
  j["version"] = kProtocolVersion;
  switch (request.command) {
    case Command::kSend:
      j["command"] = "send";
      j["number"] = request.number;
      j["text"] = request.text;
      if (request.queue) j["queue"] = true;
      break;
    case Command::kExport:
      j["command"] = "export";
      j["format"] = request.format;
      j["numbers"] = request.numbers;
      break;
    case Command::kSearch:
      j["command"] = "search";
      j["text"] = request.text;
      j["numbers"] = request.numbers;
      j["json"] = request.json;
      break;
    case Command::kFound:
      j["command"] = "found";
      j["text"] = request.text;
      j["numbers"] = request.numbers;
      break;
    case Command::kStatus:
    case Command::kOutbox:
      j["command"] = request.command == Command::kStatus ? "status" : "outbox";
      j["json"] = request.json;
      break;
    case Command::kConversations: j["command"] = "conversations"; break;
    case Command::kLogs:
      j["command"] = "logs";
      j["clear"] = request.clear;
      break;
    case Command::kAttach:
      j["command"] = "attach";
      if (request.pick_first) {
        j["pick"] = Json{{"shown", request.key}, {"recent", request.recent_first}};
        j["count"] = request.count;
      }
      break;
    case Command::kHeads: j["command"] = "heads"; break;
    case Command::kLines:
      j["command"] = "lines";
      j["key"] = request.key;
      j["sequence"] = request.sequence;
      j["row"] = request.row;
      j["count"] = request.count;
      break;
    case Command::kOutboxAct:
      j["command"] = "outboxAct";
      j["id"] = request.id;
      // Any action other than retry or discard is written as keep.
      j["action"] = request.action == OutboxAction::kRetry     ? "retry"
                    : request.action == OutboxAction::kDiscard ? "discard"
                                                               : "keep";
      break;
    case Command::kShowing:
      j["command"] = "showing";
      j["screen"] = request.screen;
      j["key"] = request.key;
      j["focus"] = request.focus;
      break;
    case Command::kMarkRead:
      j["command"] = "markRead";
      j["screen"] = request.screen;
      j["key"] = request.key;
      break;
    case Command::kDeleteConversation:
      j["command"] = "deleteConversation";
      j["number"] = request.number;
      break;
  }
  return Dump(j);
}

// The checks run in a fixed order: valid JSON, an object, an integer version equal to
// kProtocolVersion, a string command, and then the command's own members. Because the version
// comes first, a request of another version fails with "unsupported protocol version N" whatever
// its other members are. Optional members that are absent or null keep the Request defaults, and
// any exception from the JSON library becomes "bad request: malformed".
Result<Request> ParseRequest(std::string_view payload) {
  try {
    // Parsing without exceptions gives a discarded value for malformed input, including invalid
    // UTF-8, and that is reported as "not JSON".
    const Json j = Json::parse(payload, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) return BadRequest("not JSON");
    if (!j.is_object()) return BadRequest("not an object");
    const auto version = j.find("version");
    if (version == j.end() || !version->is_number_integer()) return BadRequest("no version");
    if (version->get<int64_t>() != kProtocolVersion) {
      return Error(Sprintf("unsupported protocol version %d", version->get<int64_t>()));
    }
    std::string command;
    if (!StringMember(j, "command", command)) return BadRequest("command is not a text");
    Request request;
    if (command == "send") {
      request.command = Command::kSend;
      if (!StringMember(j, "number", request.number) || !StringMember(j, "text", request.text)) {
        return BadRequest("number and text must be texts");
      }
      if (const auto queue = j.find("queue"); queue != j.end() && !queue->is_null()) {
        if (!queue->is_boolean()) return BadRequest("queue is not a boolean");
        request.queue = queue->get<bool>();
      }
    } else if (command == "export") {
      request.command = Command::kExport;
      if (!StringMember(j, "format", request.format)) return BadRequest("format is not a text");
      // An absent or empty format means jsonl.
      if (request.format.empty()) request.format = "jsonl";
      if (request.format != "jsonl" && request.format != "csv") {
        return BadRequest("unknown format");
      }
      if (const auto numbers = j.find("numbers"); numbers != j.end() && !numbers->is_null()) {
        if (!numbers->is_array()) return BadRequest("numbers is not a list");
        for (const Json& n : *numbers) {
          if (!n.is_string()) return BadRequest("numbers must be texts");
          request.numbers.push_back(n.get<std::string>());
        }
      }
    } else if (command == "search" || command == "found") {
      request.command = command == "search" ? Command::kSearch : Command::kFound;
      if (!StringMember(j, "text", request.text)) return BadRequest("text is not a text");
      if (const auto numbers = j.find("numbers"); numbers != j.end() && !numbers->is_null()) {
        if (!numbers->is_array()) return BadRequest("numbers is not a list");
        for (const Json& n : *numbers) {
          if (!n.is_string()) return BadRequest("numbers must be texts");
          request.numbers.push_back(n.get<std::string>());
        }
      }
      if (const auto json = j.find("json"); json != j.end() && !json->is_null()) {
        if (!json->is_boolean()) return BadRequest("json is not a boolean");
        request.json = json->get<bool>();
      }
    } else if (command == "status" || command == "outbox") {
      request.command = command == "status" ? Command::kStatus : Command::kOutbox;
      if (const auto json = j.find("json"); json != j.end() && !json->is_null()) {
        if (!json->is_boolean()) return BadRequest("json is not a boolean");
        request.json = json->get<bool>();
      }
    } else if (command == "conversations") {
      request.command = Command::kConversations;
    } else if (command == "logs") {
      request.command = Command::kLogs;
      if (const auto clear = j.find("clear"); clear != j.end() && !clear->is_null()) {
        if (!clear->is_boolean()) return BadRequest("clear is not a boolean");
        request.clear = clear->get<bool>();
      }
    } else {
      return ParseScreenRequest(j, command);
    }
    return request;
  } catch (const std::exception&) {
    return BadRequest("malformed");
  }
}

namespace {

// An unsigned integer member, absent as 0; false when present with another
// type.
bool CountMember(const Json& object, const char* key, uint64_t& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  // Negative numbers and fractions are not unsigned, so a row of -1 is refused; a non-negative
  // integer in the JSON text is read as unsigned.
  if (!it->is_number_unsigned()) return false;
  out = it->get<uint64_t>();
  return true;
}

// A boolean member, absent as false; false when present with another type.
bool BoolMember(const Json& object, const char* key, bool& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

// The same rules as ParseRequest apply: absent or null members keep their defaults. A pick that is
// present, even as an empty object, sets pick_first with an empty key and recent false. markRead
// and deleteConversation refuse an empty key or number, while showing accepts an empty key.
Result<Request> ParseScreenRequest(const Json& j, const std::string& command) {
  Request request;
  if (command == "attach") {
    request.command = Command::kAttach;
    if (const auto pick = j.find("pick"); pick != j.end() && !pick->is_null()) {
      request.pick_first = true;
      if (!pick->is_object() || !StringMember(*pick, "shown", request.key) ||
          !BoolMember(*pick, "recent", request.recent_first)) {
        return BadRequest("pick must be an object of shown, a text, and recent, a boolean");
      }
    }
    if (!CountMember(j, "count", request.count)) return BadRequest("count must be a number");
  } else if (command == "heads") {
    request.command = Command::kHeads;
  } else if (command == "lines") {
    request.command = Command::kLines;
    if (!StringMember(j, "key", request.key) || !CountMember(j, "sequence", request.sequence) ||
        !CountMember(j, "row", request.row) || !CountMember(j, "count", request.count)) {
      return BadRequest("key must be a text, sequence, row and count numbers");
    }
  } else if (command == "outboxAct") {
    request.command = Command::kOutboxAct;
    std::string action;
    if (!CountMember(j, "id", request.id) || !StringMember(j, "action", action)) {
      return BadRequest("id must be a number, action a text");
    }
    if (action == "retry") {
      request.action = OutboxAction::kRetry;
    } else if (action == "discard") {
      request.action = OutboxAction::kDiscard;
    } else if (action == "keep") {
      request.action = OutboxAction::kKeep;
    } else {
      return BadRequest("unknown action");
    }
  } else if (command == "showing") {
    request.command = Command::kShowing;
    if (!CountMember(j, "screen", request.screen) || !StringMember(j, "key", request.key)) {
      return BadRequest("screen must be a number, key a text");
    }
    if (const auto focus = j.find("focus"); focus != j.end() && !focus->is_null()) {
      if (!focus->is_boolean()) return BadRequest("focus is not a boolean");
      request.focus = focus->get<bool>();
    }
  } else if (command == "markRead") {
    request.command = Command::kMarkRead;
    if (!CountMember(j, "screen", request.screen) || !StringMember(j, "key", request.key) ||
        request.key.empty()) {
      return BadRequest("screen must be a number, key a text");
    }
  } else if (command == "deleteConversation") {
    request.command = Command::kDeleteConversation;
    if (!StringMember(j, "number", request.number) || request.number.empty()) {
      return BadRequest("number must be a text");
    }
  } else {
    return BadRequest("unknown command");
  }
  return request;
}

}  // namespace

// The unconfirmed flag is written only for a failure whose code is ErrorCode::kNoReply, so that
// ParseEnd can rebuild that code on the other side.
std::string EncodeEnd(const Status& outcome) {
  Json j = Json::object();
  j["version"] = kProtocolVersion;
  j["ok"] = outcome.ok();
  if (!outcome.ok()) j["error"] = outcome.error().message();
  if (!outcome.ok() && outcome.error().code() == ErrorCode::kNoReply) j["unconfirmed"] = true;
  return Dump(j);
}

// A payload that is not an object with a boolean ok, or a failure whose error is present but not a
// string, reads as "bad answer". unconfirmed is honoured only when it is the boolean true; any
// other value is ignored.
Status ParseEnd(std::string_view payload) {
  try {
    const Json j = Json::parse(payload, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded() || !j.is_object()) return Error("bad answer");
    const auto ok = j.find("ok");
    if (ok == j.end() || !ok->is_boolean()) return Error("bad answer");
    if (ok->get<bool>()) return OkStatus();
    std::string error;
    if (!StringMember(j, "error", error)) return Error("bad answer");
    if (const auto unconfirmed = j.find("unconfirmed");
        unconfirmed != j.end() && unconfirmed->is_boolean() && unconfirmed->get<bool>()) {
      return Error(error, ErrorCode::kNoReply);
    }
    return Error(error);
  } catch (const std::exception&) {
    return Error("bad answer");
  }
}

}  // namespace ruvo::control
