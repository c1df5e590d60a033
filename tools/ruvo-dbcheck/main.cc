// ruvo-dbcheck: opens a ruvo database file, runs the engine's consistency
// check on the latest commit and reports what the file holds.
//
//   ruvo-dbcheck [--records] FILE
//
// Output: "check: ok" (or "check: " and the first fault), then one line
// "bucket NAME COUNT" per top-level bucket (NAME is written with escapes, so
// any bytes print on one line). With --records every record follows its
// bucket as "record NAME HEXKEY VALUE", the value escaped the same way
// except that its spaces stay.
//
// Every value of a conversation bucket (any bucket but "LOG") that does not
// decode as a message record is reported after its bucket's line as
// "damaged NAME HEXKEY: ERROR"; the program shows such a conversation without
// these records.
//
// Exit status: 0 when the check passes and no record is damaged, 1 when it
// finds a fault or a damaged record, 2 when the
// file cannot be opened or read, 3 for a usage error. The file is opened
// with the engine's own exclusive lock (waiting up to a second), so run it
// only while no ruvo holds the file; it never writes.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "kvstore/db.h"
#include "server/message.h"
#include "server/message_store.h"

namespace {

// Printable ASCII stays as it is; backslash and every other byte become
// escapes, so that one name or value always prints on one line. Spaces are
// kept only where the text is the last field of its line.
std::string Escape(std::string_view bytes, bool keep_spaces = false) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c == '\\') {
      out += "\\\\";
    } else if ((c > ' ' || (keep_spaces && c == ' ')) && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

std::string Hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  bool records = false;
  std::string path;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--records") {
      records = true;
    } else if (path.empty() && !arg.starts_with("-")) {
      path = arg;
    } else {
      path.clear();
      break;
    }
  }
  if (path.empty()) {
    std::fprintf(stderr, "usage: ruvo-dbcheck [--records] FILE\n");
    return 3;
  }

  ruvo::kvstore::Options options;
  options.timeout = std::chrono::seconds(1);
  auto db = ruvo::kvstore::DB::Open(path, options);
  if (!db.ok()) {
    std::fprintf(stderr, "ruvo-dbcheck: %s: %s\n", path.c_str(), db.error().message().c_str());
    return 2;
  }

  const ruvo::Status check = (*db)->Check();
  size_t damaged = 0;
  std::printf("check: %s\n", check.ok() ? "ok" : check.error().message().c_str());

  const ruvo::Status listed = (*db)->View([&](ruvo::kvstore::Tx& tx) -> ruvo::Status {
    return tx.ForEach([&](std::string_view name,
                          std::optional<std::string_view> value) -> ruvo::Status {
      if (value.has_value()) {
        std::printf("value %s\n", Escape(name).c_str());
        return ruvo::OkStatus();
      }
      auto bucket = tx.OpenBucket(name);
      if (!bucket.ok()) return bucket.error();
      size_t count = 0;
      std::string lines;
      std::string damage;
      const bool conversation = name != ruvo::server::kLogBucket;
      ruvo::Status inner = (*bucket)->ForEach(
          [&](std::string_view key, std::optional<std::string_view> v) -> ruvo::Status {
            ++count;
            if (conversation) {
              auto decoded = v.has_value() ? ruvo::server::DecodeMessage(*v)
                                           : ruvo::Result<ruvo::server::MessageRecord>(
                                                 ruvo::Error("a nested bucket, not a record"));
              if (!decoded.ok()) {
                ++damaged;
                damage += "damaged " + Escape(name) + " " + Hex(key) + ": " +
                          Escape(decoded.error().message(), true) + "\n";
              }
            }
            if (records) {
              lines += "record " + Escape(name) + " " + Hex(key) + " " +
                       (v.has_value() ? Escape(*v, true) : std::string("(bucket)")) + "\n";
            }
            return ruvo::OkStatus();
          });
      if (!inner.ok()) return inner;
      std::printf("bucket %s %zu\n%s%s", Escape(name).c_str(), count, damage.c_str(), lines.c_str());
      return ruvo::OkStatus();
    });
  });
  if (!listed.ok()) {
    std::fprintf(stderr, "ruvo-dbcheck: reading %s: %s\n", path.c_str(),
                 listed.error().message().c_str());
    return 2;
  }
  return check.ok() && damaged == 0 ? 0 : 1;
}
