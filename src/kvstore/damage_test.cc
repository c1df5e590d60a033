// Reading past damage, naming the page really damaged, and opening a file
// for reading only.
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kvstore/db.h"
#include "kvstore/format.h"
#include "kvstore/test_util.h"

namespace ruvo::kvstore {
namespace {

using testing::MustOpen;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
namespace fmt = format;

constexpr uint32_t kPage = 4096;

std::string Key(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "c%05d", i);
  return buf;
}

// A file whose top level holds `n` small (inline) buckets c00000..., each
// with two values, spread over several leaf pages.
std::string MakeFile(TempDir& dir, int n) {
  const std::string path = dir.File("db");
  auto db = MustOpen(path, testing::WithPageSize(kPage));
  KV_EXPECT_OK(db->Update([&](Tx& tx) -> Status {
    for (int i = 0; i < n; ++i) {
      auto b = tx.CreateBucket(Key(i));
      if (!b.ok()) return b.error();
      if (Status s = (*b)->Put("k1", "v1-" + Key(i)); !s.ok()) return s;
      if (Status s = (*b)->Put("k2", "v2-" + Key(i)); !s.ok()) return s;
    }
    return OkStatus();
  }));
  KV_EXPECT_OK(db->Close());
  return path;
}

// The leaf pages of the file by id, with their element counts. The file is
// written by one transaction, so the only stale leaf is the empty root of
// the new file, which holds no element.
std::map<uint64_t, uint16_t> LeafPages(const std::vector<std::byte>& file) {
  std::map<uint64_t, uint16_t> leaves;
  for (uint64_t id = 2; id < file.size() / kPage; ++id) {
    fmt::Bytes page(file.data() + id * kPage, kPage);
    fmt::PageHeader h = fmt::ReadPageHeader(page);
    if (h.id == id && h.flags == fmt::kLeafPage && h.count > 1) leaves[id] = h.count;
  }
  return leaves;
}

// Points the element `i` of leaf page `id` far outside its page (one byte
// changed).
void BreakLeafElement(std::vector<std::byte>& file, uint64_t id, uint32_t i) {
  file[id * kPage + fmt::kPageHeaderSize + fmt::kElementSize * i + 7] = std::byte{0x7f};
}

// Every top-level bucket name and its values, past damage; the errors met.
struct Walked {
  std::vector<std::string> pairs;
  std::vector<std::string> errors;
};
Walked WalkPastDamage(DB& db) {
  Walked out;
  const auto each = [&out](Cursor& c, const std::function<void()>& visit) {
    for (bool more = c.First();; more = c.Next()) {
      while (!more && !c.status().ok()) {
        out.errors.push_back(c.status().error().message());
        more = c.SkipDamage();
      }
      if (!more) return;
      visit();
    }
  };
  KV_EXPECT_OK(db.View([&](Tx& tx) -> Status {
    Cursor top = tx.NewCursor();
    each(top, [&] {
      auto b = tx.OpenBucket(top.key());
      if (!b.ok()) {
        out.errors.push_back(b.error().message());
        return;
      }
      Cursor c = (*b)->NewCursor();
      each(c, [&] { out.pairs.push_back(std::string(top.key()) + "/" + std::string(c.value())); });
    });
    return OkStatus();
  }));
  return out;
}

TEST(Damage, ReadersPassOverADamagedElementAndNameItsPage) {
  TempDir dir;
  const std::string path = MakeFile(dir, 300);
  std::vector<std::byte> file = ReadFile(path);
  const auto leaves = LeafPages(file);
  ASSERT_GE(leaves.size(), 3u);
  // One page each at the start, middle and end of the key range.
  std::vector<uint64_t> ids;
  ids.reserve(leaves.size());
  for (const auto& [id, count] : leaves) ids.push_back(id);
  for (uint64_t id : {ids.front(), ids[ids.size() / 2], ids.back()}) {
    SCOPED_TRACE(id);
    std::vector<std::byte> broken = file;
    BreakLeafElement(broken, id, 1);
    WriteFile(path, broken);
    auto db = MustOpen(path);
    ASSERT_NE(db, nullptr);
    const Walked w = WalkPastDamage(*db);
    // One bucket (two values) lost; the check names the same page.
    EXPECT_EQ(w.pairs.size(), 2u * 299);
    ASSERT_EQ(w.errors.size(), 1u);
    const std::string expected = "page " + std::to_string(id) + ": element outside its page";
    EXPECT_EQ(w.errors[0], expected);
    EXPECT_NE(db->Check().error().message().find("page " + std::to_string(id) + ":"),
              std::string::npos);
  }
  WriteFile(path, file);
}

// An inline bucket's image lives inside its parent's leaf page: a fault in it
// is that page's, for the cursor and for the check alike (not "page 0").
TEST(Damage, AFaultInAnInlineBucketNamesItsHomePage) {
  TempDir dir;
  const std::string path = MakeFile(dir, 300);
  std::vector<std::byte> file = ReadFile(path);
  const uint64_t id = LeafPages(file).begin()->first;
  // The first element of the page is bucket c00000: its value is a bucket
  // header and then the inline image, whose first element we break.
  const size_t at = id * kPage + fmt::kPageHeaderSize;
  uint32_t pos = 0;
  uint32_t ksize = 0;
  std::memcpy(&pos, &file[at + 4], 4);
  std::memcpy(&ksize, &file[at + 8], 4);
  const size_t image = at + pos + ksize + fmt::kBucketHeaderSize;
  file[image + fmt::kPageHeaderSize + 4 + 3] = std::byte{0x7f};
  WriteFile(path, file);
  auto db = MustOpen(path);
  const Walked w = WalkPastDamage(*db);
  const std::string page = "page " + std::to_string(id) + ": ";
  ASSERT_EQ(w.errors.size(), 1u);
  EXPECT_EQ(w.errors[0], page + "element outside its page");
  EXPECT_EQ(w.pairs.size(), 2u * 299 + 1);  // k2 of the damaged bucket is still read
  EXPECT_EQ(db->Check().error().message().rfind(page, 0), 0u) << db->Check().error().message();
}

TEST(Damage, ReadOnlyOpenNeverWritesTheFile) {
  TempDir dir;
  Options ro;
  ro.read_only = true;
  // Missing: an error, and no file appears. Empty: an error, the file stays empty.
  auto missing = DB::Open(dir.File("none"), ro);
  ASSERT_FALSE(missing.ok());
  EXPECT_FALSE(std::filesystem::exists(dir.File("none")));
  WriteFile(dir.File("empty"), {});
  auto empty = DB::Open(dir.File("empty"), ro);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), kErrFileSizeTooSmall);
  EXPECT_EQ(std::filesystem::file_size(dir.File("empty")), 0u);

  const std::string path = MakeFile(dir, 5);
  ASSERT_EQ(::chmod(path.c_str(), 0400), 0);  // readable only
  const std::vector<std::byte> before = ReadFile(path);
  {
    auto db = DB::Open(path, ro);
    ASSERT_TRUE(db.ok()) << db.error().message();
    EXPECT_EQ(testing::Dump(**db, Key(3)).size(), 2u);
    auto tx = (*db)->Begin(true);
    ASSERT_FALSE(tx.ok());
    EXPECT_EQ(tx.error().message(), kErrTxNotWritable);
    KV_EXPECT_OK((*db)->Close());
  }
  EXPECT_EQ(ReadFile(path), before);
}

}  // namespace
}  // namespace ruvo::kvstore
