#include "main/scripting.h"

#include <time.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <unordered_map>

#include "common/format.h"
#include "gui/app.h"
#include "logfilter/log.h"
#include "userstate/unread_state.h"

namespace ruvo::entry {
namespace {

using logfilter::Log;

// Days since 1970-01-01 as a civil date (proleptic Gregorian).
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

int64_t FloorDiv(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Formats stamps as RFC 3339 in the local zone. Zone changes fall on
// quarter hours, so one offset lookup serves a whole quarter of an hour; an
// export runs through time mostly in order, which makes the cache hit nearly
// always. One formatter per export, so that a changed TZ is seen by the next.
class LocalTimeFormatter {
 public:
  std::string Format(int64_t millis);

 private:
  long Offset(int64_t seconds);
  int64_t window_ = INT64_MIN;
  long offset_ = 0;
};

long LocalTimeFormatter::Offset(int64_t seconds) {
  const int64_t window = FloorDiv(seconds, 900);
  if (window != window_) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm local {};
    offset_ = localtime_r(&t, &local) != nullptr ? local.tm_gmtoff : 0;
    window_ = window;
  }
  return offset_;
}

// The E.164 form and the name of each number an export meets, read once:
// a conversation's records mostly hold one spelling, and libphonenumber
// takes microseconds per reading.
class NumberFacts {
 public:
  explicit NumberFacts(const ExportOptions& options) : options_(options) {}
  struct Facts {
    std::string e164;
    std::string name;
  };
  const Facts& For(const std::string& number) {
    auto it = facts_.find(number);
    if (it != facts_.end()) return it->second;
    Facts facts;
    facts.e164 = options_.numbers.E164(number).value_or("");
    if (options_.name_for) facts.name = options_.name_for(number);
    return facts_.emplace(number, std::move(facts)).first->second;
  }

 private:
  const ExportOptions& options_;
  std::unordered_map<std::string, Facts> facts_;
};

std::string_view Direction(const server::MessageRecord& m) { return m.sent ? "sent" : "received"; }

void AppendJsonLine(std::string& out, LocalTimeFormatter& time, NumberFacts& facts,
                    const server::MessageRecord& m, std::string_view direction) {
  out.append("{\"number\":");
  server::AppendJsonString(out, m.from);
  out.append(",\"direction\":\"").append(direction).append("\",\"time\":\"");
  out.append(time.Format(m.received_stamp));
  out.append("\",\"text\":");
  server::AppendJsonString(out, m.text);
  const NumberFacts::Facts& f = facts.For(m.from);
  out.append(",\"e164\":");
  server::AppendJsonString(out, f.e164);
  out.append(",\"name\":");
  server::AppendJsonString(out, f.name);
  out.append("}\n");
}

void AppendCsvLine(std::string& out, LocalTimeFormatter& time, NumberFacts& facts,
                   const server::MessageRecord& m) {
  AppendCsvField(out, m.from);
  out.append(m.sent ? ",sent," : ",received,");
  out.append(time.Format(m.received_stamp));
  out.push_back(',');
  AppendCsvField(out, m.text);
  const NumberFacts::Facts& f = facts.For(m.from);
  out.push_back(',');
  AppendCsvField(out, f.e164);
  out.push_back(',');
  AppendCsvField(out, f.name);
  out.append("\r\n");
}

// The conversations that are one person's: those whose first records'
// numbers have one E.164 form. A conversation whose number has none is a
// person of its own.
struct PersonGroups {
  // The person-number of each conversation that shares it with another.
  std::unordered_map<std::string, std::string> shared;
  // The last conversation key of each shared person-number, in key order.
  std::unordered_map<std::string, std::string> last_key;
  // How many persons the conversations are.
  uint64_t persons = 0;
};

PersonGroups GroupByPerson(const std::vector<server::ConversationHead>& heads,
                           const phone_numbers::NumberReader& numbers) {
  std::unordered_map<std::string, std::vector<std::string>> keys_of;
  PersonGroups groups;
  for (const server::ConversationHead& head : heads) {
    std::optional<std::string> e164 = numbers.E164(head.from);
    if (!e164) {
      ++groups.persons;
      continue;
    }
    std::vector<std::string>& keys = keys_of[*e164];
    if (keys.empty()) ++groups.persons;
    keys.push_back(head.key);
  }
  for (auto& [e164, keys] : keys_of) {
    if (keys.size() < 2) continue;
    for (const std::string& key : keys) groups.shared[key] = e164;
    groups.last_key[e164] = *std::max_element(keys.begin(), keys.end());
  }
  return groups;
}

}  // namespace

std::optional<ExportFormat> ParseExportFormat(std::string_view name) {
  if (name.empty() || name == "jsonl") return ExportFormat::kJsonLines;
  if (name == "csv") return ExportFormat::kCsv;
  return std::nullopt;
}

std::string Rfc3339Local(int64_t millis) { return LocalTimeFormatter().Format(millis); }

std::string LocalTimeFormatter::Format(int64_t millis) {
  const int64_t seconds = FloorDiv(millis, 1000);
  const auto fraction = static_cast<int>(millis - seconds * 1000);
  const long offset = Offset(seconds);
  const int64_t local = seconds + offset;
  const int64_t days = FloorDiv(local, 86400);
  const int64_t of_day = local - days * 86400;
  int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  CivilFromDays(days, year, month, day);
  const long abs_offset = offset < 0 ? -offset : offset;
  char buf[64];
  const int n =
      std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d.%03d%c%02ld:%02ld",
                    static_cast<long long>(year), month, day, static_cast<int>(of_day / 3600),
                    static_cast<int>(of_day / 60 % 60), static_cast<int>(of_day % 60), fraction,
                    offset < 0 ? '-' : '+', abs_offset / 3600, abs_offset / 60 % 60);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

void AppendCsvField(std::string& out, std::string_view field) {
  const std::string text = server::ScrubUtf8(field);
  if (text.find_first_of("\",\r\n") == std::string::npos) {
    out.append(text);
    return;
  }
  out.push_back('"');
  for (char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

std::string DamageLine(const server::Damage& damage) {
  return "Error: " + server::DamageText(damage);
}

Status WriteExport(server::MessageStore& store, ExportFormat format,
                   const std::vector<std::string>& numbers, const ExportSink& sink,
                   const DamageSink& damaged, const ExportOptions& options) {
  const std::vector<server::ConversationHead> heads = store.ConversationHeads();
  const PersonGroups groups = GroupByPerson(heads, options.numbers);
  std::set<std::string, std::less<>> keys;
  std::function<bool(std::string_view)> want;
  if (!numbers.empty()) {
    // A number asked for brings every conversation of its person.
    std::set<std::string> persons;
    for (const std::string& number : numbers) {
      keys.insert(server::NormalizeNumber(number));
      if (auto e164 = options.numbers.E164(number)) persons.insert(*e164);
    }
    for (const auto& [key, person] : groups.shared) {
      if (keys.contains(key)) persons.insert(person);
    }
    for (const auto& [key, person] : groups.shared) {
      if (persons.contains(person)) keys.insert(key);
    }
    want = [&keys](std::string_view key) { return keys.contains(key); };
  }

  std::string out;
  out.reserve(kExportBatchBytes + 4096);
  if (format == ExportFormat::kCsv) out.append(kCsvHeader);
  LocalTimeFormatter time;
  NumberFacts facts(options);
  const auto append = [&](const server::MessageRecord& m) {
    if (format == ExportFormat::kCsv) {
      AppendCsvLine(out, time, facts, m);
    } else {
      AppendJsonLine(out, time, facts, m, Direction(m));
    }
  };
  // A person's conversations are gathered until the walk has passed the
  // last of them, and then written in time order; records of equal stamps
  // keep the order they were walked in.
  std::map<std::string, std::vector<server::MessageRecord>> gathering;
  const auto write_passed = [&](const std::string* key) {
    for (auto it = gathering.begin(); it != gathering.end();) {
      if (key != nullptr && groups.last_key.at(it->first) >= *key) {
        ++it;
        continue;
      }
      std::stable_sort(it->second.begin(), it->second.end(),
                       [](const server::MessageRecord& a, const server::MessageRecord& b) {
                         return a.received_stamp < b.received_stamp;
                       });
      for (const server::MessageRecord& m : it->second) append(m);
      it = gathering.erase(it);
    }
  };
  std::string walking;
  server::WalkPosition position;
  std::vector<server::Damage> met;
  const auto note = [&met](const server::Damage& d) { met.push_back(d); };
  while (!position.finished) {
    // One short transaction per batch; the output of a batch goes out after
    // the transaction has ended.
    size_t records = 0;
    Status walked = store.WalkMessages(
        position, kExportBatchRecords, want,
        [&](std::string_view key, const server::MessageRecord& m) {
          if (key != walking) {
            walking = std::string(key);
            if (!gathering.empty()) write_passed(&walking);
          }
          if (auto person = groups.shared.find(walking); person != groups.shared.end()) {
            gathering[person->second].push_back(m);
          } else {
            append(m);
          }
          ++records;
        },
        note);
    if (damaged) {
      for (const server::Damage& d : met) damaged(d);
    }
    met.clear();
    if (!walked.ok()) return walked;
    if (position.finished) write_passed(nullptr);
    if (out.size() >= kExportBatchBytes || position.finished || records == 0) {
      if (!out.empty() && !sink(out)) return Error("export: output closed");
      out.clear();
    }
  }
  return OkStatus();
}

Result<uint64_t> WriteSearch(server::MessageStore& store, const std::string& db_path,
                             const std::string& typed, const std::vector<std::string>& numbers,
                             std::vector<search::PendingMessage> pending, bool json,
                             const ExportSink& sink, const ExportOptions& options) {
  search::SearchRequest request;
  request.query = search::ParseQuery(typed);
  request.numbers = numbers;
  request.pending = std::move(pending);
  LocalTimeFormatter time;
  NumberFacts facts(options);
  // A conversation is found by its contact's name and its E.164 number too.
  request.known_as = [&options](std::string_view key, bool with_e164) {
    search::ConversationName known;
    if (options.name_for) known.name = options.name_for(key);
    if (with_e164) known.e164 = options.numbers.E164(key).value_or("");
    return known;
  };
  std::string out;
  bool closed = false;
  Result<uint64_t> found =
      search::SearchMessages(store, db_path, request, {}, [&](std::span<const search::Found> batch) {
        for (const search::Found& f : batch) {
          const std::string_view direction = f.pending ? "outbox" : Direction(f.record);
          if (json) {
            AppendJsonLine(out, time, facts, f.record, direction);
            continue;
          }
          // The export's fields in its order, two spaces apart, on one line.
          const NumberFacts::Facts& about = facts.For(f.record.from);
          std::string text = server::ScrubUtf8(f.record.text);
          for (char& c : text) {
            if (c == '\n' || c == '\r') c = ' ';
          }
          out.append(server::ScrubUtf8(f.record.from)).append("  ").append(direction);
          out.append("  ").append(time.Format(f.record.received_stamp)).append("  ");
          out.append(text).append("  ");
          out.append(about.e164.empty() ? "-" : about.e164).append("  ");
          out.append(about.name.empty() ? "-" : server::ScrubUtf8(about.name)).append("\n");
        }
        if (out.size() < kExportBatchBytes) return true;
        closed = !sink(out);
        out.clear();
        return !closed;
      });
  if (!found.ok()) return found;
  if (!closed && !out.empty()) closed = !sink(out);
  if (closed) return Error("search: output closed");
  return found;
}

uint64_t UnreadMessages(const std::string& db_path) {
  // The interface rewrites this file on every change of a count, so it is
  // current whether or not an interface is running. Without the unread
  // setting there is no file and nothing is unread.
  Result<userstate::UnreadCounts> counts =
      userstate::LoadUnreadCounts(userstate::UnreadPathFor(db_path));
  if (!counts.ok()) return 0;
  uint64_t total = 0;
  for (const auto& [key, count] : *counts) total += static_cast<uint64_t>(count);
  return total;
}

Result<StatusReport> ReadStatus(server::MessageStore& store, const std::string& db_path,
                                const DamageSink& damaged,
                                const phone_numbers::NumberReader& numbers) {
  auto summary = store.Summary(damaged);
  if (!summary.ok()) return summary.error();
  StatusReport report;
  // Each conversation that shares its person-number with an earlier one is
  // that person's, not another conversation.
  const std::vector<server::ConversationHead> heads = store.ConversationHeads();
  const uint64_t merged = heads.size() - GroupByPerson(heads, numbers).persons;
  report.conversations = summary->conversations > merged ? summary->conversations - merged : 0;
  report.unread = UnreadMessages(db_path);
  if (summary->newest_received) {
    report.newest_sender = summary->newest_received->from;
    report.newest_millis = summary->newest_received->received_stamp;
  }
  return report;
}

std::string StatusLine(const StatusReport& report) {
  std::string line = Sprintf("%d conversation%s, %d unread", report.conversations,
                             report.conversations == 1 ? "" : "s", report.unread);
  if (report.newest_sender) {
    line += Sprintf(", newest from %s at %s", server::ScrubUtf8(*report.newest_sender),
                    Rfc3339Local(report.newest_millis));
  }
  return line + "\n";
}

std::string StatusJson(const StatusReport& report) {
  std::string out = Sprintf(
      "{\"conversations\":%d,\"unread\":%d,\"newestFrom\":", report.conversations, report.unread);
  if (report.newest_sender) {
    server::AppendJsonString(out, *report.newest_sender);
    out += ",\"newestTime\":\"" + Rfc3339Local(report.newest_millis) + "\"";
  } else {
    out += "null,\"newestTime\":null";
  }
  return out + "}\n";
}

std::string ConversationNumberLines(server::MessageStore& store) {
  std::string lines;
  for (const server::ConversationHead& head : store.ConversationHeads()) {
    lines += head.from;
    lines += '\n';
  }
  return lines;
}

Status SendAndRecord(restsms::PhoneClient& client, server::MessageStore& store,
                     const std::string& number, const std::string& text,
                     std::chrono::system_clock::time_point* at) {
  // The phone gets UTF-8 and the store keeps exactly what the phone got.
  const std::string clean = server::ScrubUtf8(text);
  if (Status sent = client.SendMessageTries(number, clean, 0); !sent.ok()) {
    Log("Error: sending message: %s", sent.error().message());
    return sent;
  }
  const auto now = std::chrono::system_clock::now();
  if (at != nullptr) *at = now;
  if (Status recorded = store.RecordMessage(true, number, clean, now); !recorded.ok()) {
    Log("Error: %s", recorded.error().message());
  }
  Log("Trace: successful message send to %s", number);
  return OkStatus();
}

std::string JoinWords(const std::vector<std::string>& words) {
  std::string text;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) text.push_back(' ');
    text += words[i];
  }
  return text;
}

}  // namespace ruvo::entry
