#include "control/protocol.h"

#include <nlohmann/json.hpp>

#include "common/format.h"

namespace ruvo::control {
namespace {

using Json = nlohmann::json;

std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

Error BadRequest(std::string_view why) { return Error(Sprintf("bad request: %s", why)); }

// A string member, absent as empty; false when present with another type.
bool StringMember(const Json& object, const char* key, std::string& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get_ref<const std::string&>();
  return true;
}

}  // namespace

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
    case Command::kStatus:
    case Command::kOutbox:
      j["command"] = request.command == Command::kStatus ? "status" : "outbox";
      j["json"] = request.json;
      break;
    case Command::kConversations: j["command"] = "conversations"; break;
  }
  return Dump(j);
}

Result<Request> ParseRequest(std::string_view payload) {
  try {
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
    } else if (command == "status" || command == "outbox") {
      request.command = command == "status" ? Command::kStatus : Command::kOutbox;
      if (const auto json = j.find("json"); json != j.end() && !json->is_null()) {
        if (!json->is_boolean()) return BadRequest("json is not a boolean");
        request.json = json->get<bool>();
      }
    } else if (command == "conversations") {
      request.command = Command::kConversations;
    } else {
      return BadRequest("unknown command");
    }
    return request;
  } catch (const std::exception&) {
    return BadRequest("malformed");
  }
}

std::string EncodeEnd(const Status& outcome) {
  Json j = Json::object();
  j["version"] = kProtocolVersion;
  j["ok"] = outcome.ok();
  if (!outcome.ok()) j["error"] = outcome.error().message();
  if (!outcome.ok() && outcome.error().code() == ErrorCode::kNoReply) j["unconfirmed"] = true;
  return Dump(j);
}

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
