#include "service/events.h"

#include <nlohmann/json.hpp>

#include "common/format.h"

namespace ruvo::service {
namespace {

using Json = nlohmann::json;

std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

Error BadEvent(std::string_view why) { return Error(Sprintf("bad event: %s", why)); }

int64_t Nanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::chrono::system_clock::time_point WallTime(int64_t nanos) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(nanos)));
}

constexpr std::string_view kKindNames[] = {"hello",  "received", "pushHandled", "sent",
                                           "outbox", "status",   "unread",      "alert",
                                           "ping",   "rows",     "deleted"};
constexpr std::string_view kChangeNames[] = {"changed", "accepted", "kept", "removed"};

Json EntryJson(const outbox::Entry& e) {
  return Json{{"id", e.id},
              {"number", e.number},
              {"text", e.text},
              {"state", static_cast<int>(e.state)},
              {"reason", e.reason},
              {"attempts", e.attempts},
              {"written", Nanos(e.written)},
              {"since", Nanos(e.since)},
              {"nextTry", Nanos(e.next_try)},
              {"handed", Nanos(e.handed)}};
}

// Typed reads of members, each false when the member is missing or of
// another type.
bool Get(const Json& j, const char* key, std::string& out) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return false;
  out = it->get_ref<const std::string&>();
  return true;
}
bool Get(const Json& j, const char* key, int64_t& out) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return false;
  out = it->get<int64_t>();
  return true;
}
bool Get(const Json& j, const char* key, uint64_t& out) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_number_unsigned()) return false;
  out = it->get<uint64_t>();
  return true;
}
bool Get(const Json& j, const char* key, int& out) {
  int64_t wide = 0;
  if (!Get(j, key, wide) || wide < INT32_MIN || wide > INT32_MAX) return false;
  out = static_cast<int>(wide);
  return true;
}
bool Get(const Json& j, const char* key, bool& out) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}
bool Get(const Json& j, const char* key, std::chrono::system_clock::time_point& out) {
  int64_t nanos = 0;
  if (!Get(j, key, nanos)) return false;
  out = WallTime(nanos);
  return true;
}

Result<outbox::Entry> EntryOf(const Json& j) {
  if (!j.is_object()) return BadEvent("an outbox entry is not an object");
  outbox::Entry e;
  int state = 0;
  if (!Get(j, "id", e.id) || !Get(j, "number", e.number) || !Get(j, "text", e.text) ||
      !Get(j, "state", state) || !Get(j, "reason", e.reason) || !Get(j, "attempts", e.attempts) ||
      !Get(j, "written", e.written) || !Get(j, "since", e.since) || !Get(j, "nextTry", e.next_try) ||
      !Get(j, "handed", e.handed)) {
    return BadEvent("an outbox entry lacks a member");
  }
  if (state < 0 || state > static_cast<int>(outbox::State::kUnconfirmed)) {
    return BadEvent("unknown outbox state");
  }
  e.state = static_cast<outbox::State>(state);
  return e;
}

Result<Event> Decode(const Json& j) {
  if (!j.is_object()) return BadEvent("not an object");
  std::string kind;
  if (!Get(j, "event", kind)) return BadEvent("no event name");
  Event e;
  size_t k = 0;
  while (k < std::size(kKindNames) && kKindNames[k] != kind) ++k;
  if (k == std::size(kKindNames)) return BadEvent("unknown event");
  e.kind = static_cast<Event::Kind>(k);
  switch (e.kind) {
    case Event::Kind::kHello: {
      if (!Get(j, "protocol", e.protocol)) return BadEvent("hello without protocol");
      (void)Get(j, "program", e.program);
      (void)Get(j, "screen", e.screen);
      (void)Get(j, "firstRows", e.first_rows);
      if (const auto box = j.find("outbox"); box != j.end()) {
        if (!box->is_array()) return BadEvent("outbox is not a list");
        for (const Json& entry : *box) {
          Result<outbox::Entry> read = EntryOf(entry);
          if (!read.ok()) return read.error();
          e.outbox.push_back(std::move(*read));
        }
      }
      if (const auto unread = j.find("unread"); unread != j.end()) {
        if (!unread->is_object()) return BadEvent("unread is not an object");
        for (const auto& [key, count] : unread->items()) {
          if (!count.is_number_integer()) return BadEvent("an unread count is not a number");
          e.unread[key] = static_cast<int>(std::clamp<int64_t>(count.get<int64_t>(), 0, INT32_MAX));
        }
      }
      return e;
    }
    case Event::Kind::kReceived:
    case Event::Kind::kSent:
      if (!Get(j, "number", e.number) || !Get(j, "at", e.at) || !Get(j, "text", e.text)) {
        return BadEvent("a message lacks number, at or text");
      }
      return e;
    case Event::Kind::kPushHandled:
      if (!Get(j, "error", e.text)) return BadEvent("pushHandled without error");
      return e;
    case Event::Kind::kOutbox: {
      std::string change;
      if (!Get(j, "kind", change)) return BadEvent("outbox change without kind");
      size_t c = 0;
      while (c < std::size(kChangeNames) && kChangeNames[c] != change) ++c;
      if (c == std::size(kChangeNames)) return BadEvent("unknown outbox change");
      e.change.kind = static_cast<outbox::Event::Kind>(c);
      const auto entry = j.find("entry");
      if (entry == j.end()) return BadEvent("outbox change without entry");
      Result<outbox::Entry> read = EntryOf(*entry);
      if (!read.ok()) return read.error();
      e.change.entry = std::move(*read);
      (void)Get(j, "at", e.change.at);
      (void)Get(j, "status", e.change.status);
      return e;
    }
    case Event::Kind::kStatus: {
      int64_t logged = 0;
      if (!Get(j, "text", e.text) || !Get(j, "logged", logged)) {
        return BadEvent("status without text or time");
      }
      e.logged = std::chrono::steady_clock::time_point(
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
              std::chrono::nanoseconds(logged)));
      return e;
    }
    case Event::Kind::kUnread:
      if (!Get(j, "key", e.key) || !Get(j, "count", e.count) || e.count < 0) {
        return BadEvent("unread without key or count");
      }
      return e;
    case Event::Kind::kAlert:
      if (!Get(j, "summary", e.summary) || !Get(j, "body", e.body) || !Get(j, "bell", e.bell)) {
        return BadEvent("alert without summary, body or bell");
      }
      return e;
    case Event::Kind::kPing: return e;
    case Event::Kind::kRows: {
      const auto lines = j.find("lines");
      if (!Get(j, "key", e.key) || !Get(j, "sequence", e.sequence) || !Get(j, "total", e.total) ||
          !Get(j, "row", e.first_row) || lines == j.end() || !lines->is_array()) {
        return BadEvent("rows without key, sequence, total, row or lines");
      }
      e.records.reserve(lines->size());
      for (const Json& line : *lines) {
        server::MessageRecord& record = e.records.emplace_back();
        // A row the screen cannot read shows empty.
        if (!line.is_array() || line.size() != 3 || !line[0].is_boolean() ||
            !line[1].is_number_integer() || !line[2].is_string()) {
          continue;
        }
        record.sent = line[0].get<bool>();
        record.received_stamp = line[1].get<int64_t>();
        record.text = line[2].get<std::string>();
      }
      return e;
    }
    case Event::Kind::kDeleted:
      if (!Get(j, "key", e.key) || e.key.empty()) return BadEvent("deleted without key");
      return e;
  }
  return BadEvent("unknown event");
}

}  // namespace

std::string EncodeEvent(const Event& event) {
  Json j = Json::object();
  j["event"] = kKindNames[static_cast<size_t>(event.kind)];
  switch (event.kind) {
    case Event::Kind::kHello: {
      j["protocol"] = event.protocol;
      j["program"] = event.program;
      j["screen"] = event.screen;
      j["firstRows"] = event.first_rows;
      Json box = Json::array();
      for (const outbox::Entry& e : event.outbox) box.push_back(EntryJson(e));
      j["outbox"] = std::move(box);
      Json unread = Json::object();
      for (const auto& [key, count] : event.unread) unread[key] = count;
      j["unread"] = std::move(unread);
      break;
    }
    case Event::Kind::kReceived:
    case Event::Kind::kSent:
      j["number"] = event.number;
      j["at"] = Nanos(event.at);
      j["text"] = event.text;
      break;
    case Event::Kind::kPushHandled: j["error"] = event.text; break;
    case Event::Kind::kOutbox:
      j["kind"] = kChangeNames[static_cast<size_t>(event.change.kind)];
      j["entry"] = EntryJson(event.change.entry);
      j["at"] = Nanos(event.change.at);
      j["status"] = event.change.status;
      break;
    case Event::Kind::kStatus:
      j["text"] = event.text;
      j["logged"] =
          std::chrono::duration_cast<std::chrono::nanoseconds>(event.logged.time_since_epoch())
              .count();
      break;
    case Event::Kind::kUnread:
      j["key"] = event.key;
      j["count"] = event.count;
      break;
    case Event::Kind::kAlert:
      j["summary"] = event.summary;
      j["body"] = event.body;
      j["bell"] = event.bell;
      break;
    case Event::Kind::kPing: break;
    case Event::Kind::kRows: {
      j["key"] = event.key;
      j["sequence"] = event.sequence;
      j["total"] = event.total;
      j["row"] = event.first_row;
      Json lines = Json::array();
      for (const server::MessageRecord& r : event.records) {
        lines.push_back(Json::array({r.sent, r.received_stamp, r.text}));
      }
      j["lines"] = std::move(lines);
      break;
    }
    case Event::Kind::kDeleted: j["key"] = event.key; break;
  }
  return Dump(j);
}

Result<Event> DecodeEvent(std::string_view payload) {
  try {
    const Json j = Json::parse(payload, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) return BadEvent("not JSON");
    return Decode(j);
  } catch (const std::exception&) {
    return BadEvent("malformed");
  }
}

}  // namespace ruvo::service
