// What the benchmarks of the interface and of the screens attached to a
// background service share: a scratch folder removed at exit, databases of
// generated conversations, and readings of time and memory.
//
// For benchmarks only (each function may end the process on a failure).
#pragma once

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "server/message.h"
#include "server/message_store.h"

namespace ruvo::gui::bench {

[[noreturn]] inline void Die(const std::string& text) {
  std::fprintf(stderr, "benchmark: %s\n", text.c_str());
  std::exit(1);  // NOLINT(concurrency-mt-unsafe): a fatal error ends the run
}

// A folder of the run's own, removed when the run ends.
inline const std::string& ScratchDir() {
  static const std::string kDir = [] {
    char tmpl[] = "/tmp/ruvo-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) Die("mkdtemp");
    std::atexit([] { std::filesystem::remove_all(ScratchDir()); });
    return std::string(tmpl);
  }();
  return kDir;
}

// Appends `count` messages to the conversation of `number`, at most 10,000
// in one transaction; one a minute from a fixed time, every third one sent.
inline void AddMessages(server::MessageStore& store, const std::string& number, int count) {
  for (int done = 0; done < count;) {
    const int batch = std::min(count - done, 10'000);
    std::vector<server::MessageRecord> records(static_cast<size_t>(batch));
    for (int i = done; i < done + batch; ++i) {
      server::MessageRecord& m = records[static_cast<size_t>(i - done)];
      m.from = number;
      m.text = "message number " + std::to_string(i) + " of a conversation, some words";
      m.received_stamp = 1700000000000 + int64_t{i} * 60000;
      m.sent = i % 3 == 0;
    }
    if (Status s = store.RecordMessages(records); !s.ok()) Die(s.error().message());
    done += batch;
  }
}

// A database in the scratch folder of `conversations` conversations of
// `each` messages.
inline std::string BuildDb(const std::string& name, int conversations, int each) {
  std::string p = ScratchDir() + "/" + name;
  auto store = server::OpenMessageStore(p);
  if (!store.ok()) Die(store.error().message());
  for (int c = 0; c < conversations; ++c) {
    char number[16];
    std::snprintf(number, sizeof number, "+1555%07d", c * 7919 % 10'000'000);
    AddMessages(**store, number, each);
  }
  if (Status s = (*store)->Close(); !s.ok()) Die(s.error().message());
  return p;
}

// A field of /proc/self/status in KiB: "VmRSS:" by default, or "RssAnon:"
// (the heap and stacks, without the database file's mapped pages).
inline long RssKiB(const std::string& field = "VmRSS:") {
  std::ifstream in("/proc/self/status");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == field) {
      in >> value;
      return value;
    }
    in.ignore(1 << 12, '\n');
  }
  return 0;
}

inline double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace ruvo::gui::bench
