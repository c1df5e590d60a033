// Opens arbitrary file images, walks every bucket both ways, looks up every
// key, runs the consistency check, and on files that pass it commits a
// change. Nothing may crash or read outside the file.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "kvstore/db.h"

namespace {

using ruvo::OkStatus;
using ruvo::Status;
using ruvo::kvstore::Bucket;
using ruvo::kvstore::Cursor;
using ruvo::kvstore::DB;
using ruvo::kvstore::Tx;

// Bounds recursion depth and total cursor moves, so a deeply nested or cyclic image still
// finishes.
constexpr int kMaxNesting = 16;
constexpr int kMaxSteps = 20000;

// The forward pass calls Get on each key and collects nested bucket names. The backward pass only
// moves the cursor, and then each nested bucket is walked in turn. steps is shared across the
// whole walk, so 20000 is one budget for all buckets together.
void Walk(Bucket* bucket, int nesting, int* steps) {
  if (nesting > kMaxNesting) return;
  Cursor c = bucket->NewCursor();
  std::vector<std::string> nested;
  for (c.First(); c.valid() && (*steps)++ < kMaxSteps; c.Next()) {
    auto v = bucket->Get(c.key());
    (void)v;
    if (c.is_bucket()) nested.emplace_back(c.key());
  }
  for (c.Last(); c.valid() && (*steps)++ < kMaxSteps; c.Prev()) {
  }
  // Also exercises Seek, using the first nested name.
  if (!nested.empty()) c.Seek(nested.front());
  for (const std::string& name : nested) {
    auto child = bucket->OpenBucket(name);
    if (child.ok() && *child != nullptr) Walk(*child, nesting + 1, steps);
  }
}

// One temporary file per process, created by mkstemp and closed at once, then overwritten for
// every input.
std::string TempPath() {
  static std::string path = [] {
    char tmpl[] = "/tmp/kvstore-fuzz-XXXXXX";
    int fd = ::mkstemp(tmpl);
    if (fd >= 0) ::close(fd);
    return std::string(tmpl);
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = TempPath();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  // Opening with "wb" truncates the file first, so an empty input gives an empty file.
  if (size > 0) std::fwrite(data, 1, size, f);
  std::fclose(f);

  auto db = DB::Open(path);
  if (!db.ok()) return 0;
  bool consistent = false;
  (void)(*db)->View([&](Tx& tx) -> Status {
    int steps = 0;
    Walk(&tx.Root(), 0, &steps);
    consistent = tx.Check().ok();
    return OkStatus();
  });
  // Only images that pass Check get a write transaction: bucket creation, a sequence step, a
  // 300-byte put and a delete of a missing key. Check then runs again on the result.
  if (consistent) {
    (void)(*db)->Update([](Tx& tx) -> Status {
      auto b = tx.CreateBucketIfNotExists("fuzz");
      if (!b.ok()) return b.error();
      (void)(*b)->NextSequence();
      if (Status s = (*b)->Put("key", std::string(300, 'v')); !s.ok()) return s;
      return tx.Root().Delete("absent");
    });
    (void)(*db)->Check();
  }
  (void)(*db)->Close();
  return 0;
}
