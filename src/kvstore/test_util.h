// Helpers for the engine's tests: temporary files and whole-file reads.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvstore/db.h"
#include "tests/support/temp_dir.h"

namespace ruvo::kvstore::testing {

using ::ruvo::testing::TempDir;

// Reads the whole file as bytes. A missing file gives an empty vector.
inline std::vector<std::byte> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::byte> out(chars.size());
  for (size_t i = 0; i < chars.size(); i++) out[i] = static_cast<std::byte>(chars[i]);
  return out;
}

// Replaces any existing contents.
inline void WriteFile(const std::string& path, std::span<const std::byte> data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline Options WithPageSize(uint32_t page_size) {
  Options o;
  o.page_size = page_size;
  return o;
}

// A failed open is recorded as a non-fatal expectation and returns nullptr, so the caller must
// check for nullptr before use.
inline std::unique_ptr<DB> MustOpen(const std::string& path, const Options& options = {}) {
  auto db = DB::Open(path, options);
  EXPECT_TRUE(db.ok()) << (db.ok() ? "" : db.error().message());
  if (!db.ok()) return nullptr;
  return std::move(*db);
}

// Binds the result by const reference. The message is only built when the assertion fails. Because
// ASSERT_TRUE returns from the enclosing function, use this only in functions that return void.
#define KV_ASSERT_OK(expr)                                           \
  do {                                                               \
    const auto& _st = (expr);                                        \
    ASSERT_TRUE(_st.ok()) << #expr << ": " << _st.error().message(); \
  } while (0)

// Records the failure and lets the test go on.
#define KV_EXPECT_OK(expr)                                           \
  do {                                                               \
    auto _st = (expr);                                               \
    EXPECT_TRUE(_st.ok()) << #expr << ": " << _st.error().message(); \
  } while (0)

// Every pair of the bucket `name` at the top level ("" for the top level
// itself) as a sorted list of key/value texts; nested buckets show as "<bucket>".
inline std::vector<std::pair<std::string, std::string>> Dump(DB& db, const std::string& name) {
  std::vector<std::pair<std::string, std::string>> out;
  Status s = db.View([&](Tx& tx) -> Status {
    Bucket* b = &tx.Root();
    if (!name.empty()) {
      auto r = tx.OpenBucket(name);
      if (!r.ok()) return r.error();
      // A missing bucket yields an empty list rather than a failure.
      if (*r == nullptr) return OkStatus();
      b = *r;
    }
    return b->ForEach([&](std::string_view k, std::optional<std::string_view> v) -> Status {
      // A value of nullopt marks a nested bucket.
      out.emplace_back(std::string(k), v ? std::string(*v) : std::string("<bucket>"));
      return OkStatus();
    });
  });
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message());
  return out;
}

}  // namespace ruvo::kvstore::testing
