// Fakes for outbox tests: a clock that moves only when told, files in
// memory that fail on request, and a phone that answers from a script.
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "outbox/outbox.h"

namespace ruvo::outbox {

class FakeClock : public Clock {
 public:
  TimePoint Now() override { return now; }
  TimePoint now = TimePoint(std::chrono::hours(24 * 365 * 50));
};

class MemoryFiles : public Files {
 public:
  Result<std::string> Read(const std::string& path) override {
    const auto it = files.find(path);
    if (it == files.end()) return Error("open " + path + ": No such file", ErrorCode::kNotFound);
    return it->second;
  }
  Status Replace(const std::string& path, std::string_view bytes) override {
    ++writes;
    if (fail_writes > 0) {
      --fail_writes;
      return Error("write " + path + ".tmp: No space left on device", ErrorCode::kSystem);
    }
    files[path] = std::string(bytes);
    return OkStatus();
  }
  Status Rename(const std::string& from, const std::string& to) override {
    files[to] = files[from];
    files.erase(from);
    return OkStatus();
  }
  std::map<std::string, std::string> files;
  int fail_writes = 0;  // this many next Replace calls fail
  int writes = 0;
};

class ScriptedPhone : public Phone {
 public:
  restsms::SendAttempt Send(const std::string& number, const std::string& text) override {
    sent.emplace_back(number, text);
    if (answers.empty()) return {restsms::SendOutcome::kAccepted, "", "http://phone/send"};
    restsms::SendAttempt a = answers.front();
    answers.pop_front();
    return a;
  }
  bool Rediscover() override {
    ++rediscoveries;
    return true;
  }
  std::deque<restsms::SendAttempt> answers;  // then: accepted
  std::vector<std::pair<std::string, std::string>> sent;
  int rediscoveries = 0;
};

}  // namespace ruvo::outbox
