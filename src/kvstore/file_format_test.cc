// The on-disk format: the new-file layout, meta choice, page-size probing,
// files built byte by byte, free-list forms and file growth.
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "kvstore/db.h"
#include "kvstore/fault_file.h"
#include "kvstore/format.h"
#include "kvstore/test_util.h"

namespace ruvo::kvstore {
namespace {

namespace fmt = format;
using testing::MustOpen;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Independent little-endian helpers, so the tests do not lean on the code under test.
uint64_t Get(const std::vector<std::byte>& b, size_t off, int width) {
  // Reads `width` bytes from the highest down, so the byte at `off` ends up lowest: bytes 01 02
  // with width 2 give 0x0201.
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; i--) v = (v << 8) | static_cast<uint8_t>(b[off + i]);
  return v;
}
void Set(std::vector<std::byte>& b, size_t off, int width, uint64_t v) {
  // Stores the lowest byte first; bits above 8 * width are dropped.
  for (int i = 0; i < width; i++) b[off + i] = static_cast<std::byte>((v >> (8 * i)) & 0xff);
}
uint64_t Fnv(const std::vector<std::byte>& b, size_t off, size_t n) {
  // 64-bit FNV-1a over n bytes from `off`: each byte is xor'ed in, then the hash is multiplied by
  // the prime.
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < n; i++) {
    h ^= static_cast<uint8_t>(b[off + i]);
    h *= 0x100000001b3ull;
  }
  return h;
}

// Builds a database file page by page.
struct FileBuilder {
  uint32_t p;
  // Zero-filled, so any page or field left unset reads as zero.
  std::vector<std::byte> bytes;
  explicit FileBuilder(uint32_t page_size, uint64_t pages)
      : p(page_size), bytes(pages * page_size) {}

  // Page `id` starts at id * p. Its 16-byte header holds the page id (8 bytes), flags (2), element
  // count (2) and overflow count (4).
  void Header(uint64_t id, uint16_t flags, uint16_t count, uint32_t overflow = 0) {
    Set(bytes, id * p, 8, id);
    Set(bytes, id * p + 8, 2, flags);
    Set(bytes, id * p + 10, 2, count);
    Set(bytes, id * p + 12, 4, overflow);
  }
  // The meta body starts 16 bytes into the page: magic, version 2 and page size, then root at +16,
  // free list at +32, high-water mark at +40 and txid at +48. The checksum at +56 covers the 56
  // bytes before it, so it has to be written last. As offsets within the page, txid is at 64 and
  // checksum at 72.
  void Meta(uint64_t id, uint64_t root, uint64_t freelist, uint64_t high_water, uint64_t txid) {
    Header(id, 0x04, 0);
    size_t m = id * p + 16;
    Set(bytes, m, 4, 0xED0CDAED);
    Set(bytes, m + 4, 4, 2);
    Set(bytes, m + 8, 4, p);
    Set(bytes, m + 16, 8, root);
    Set(bytes, m + 32, 8, freelist);
    Set(bytes, m + 40, 8, high_water);
    Set(bytes, m + 48, 8, txid);
    Set(bytes, m + 56, 8, Fnv(bytes, m, 56));
  }
  // A leaf page with (flags, key, value) elements.
  struct Item {
    uint32_t flags;
    std::string key, value;
  };
  static std::vector<std::byte> LeafImage(const std::vector<Item>& items, uint64_t id, size_t size) {
    // Needs a 16-byte header, 16 bytes for each element, and then all key and value bytes.
    size_t need = 16 + 16 * items.size();
    for (const Item& it : items) need += it.key.size() + it.value.size();
    // The image is never smaller than `size` but grows to `need`, so size 0 gives a tight image
    // for an inline bucket.
    std::vector<std::byte> page(std::max(size, need));
    Set(page, 0, 8, id);
    Set(page, 8, 2, 0x02);
    Set(page, 10, 2, items.size());
    size_t data = 16 + 16 * items.size();
    for (size_t i = 0; i < items.size(); i++) {
      // Each element stores its flags, the distance from the element to its data, and the key and
      // value sizes. With two items, element 0 sits at 16, the data starts at 48, and 32 is
      // stored.
      size_t e = 16 + 16 * i;
      Set(page, e, 4, items[i].flags);
      Set(page, e + 4, 4, data - e);
      Set(page, e + 8, 4, items[i].key.size());
      Set(page, e + 12, 4, items[i].value.size());
      std::memcpy(page.data() + data, items[i].key.data(), items[i].key.size());
      data += items[i].key.size();
      std::memcpy(page.data() + data, items[i].value.data(), items[i].value.size());
      data += items[i].value.size();
    }
    return page;
  }
  void Leaf(uint64_t id, const std::vector<Item>& items) {
    auto page = LeafImage(items, id, p);
    // Only p bytes are copied into page id's slot, so the items are expected to fit in one page.
    std::memcpy(bytes.data() + id * p, page.data(), p);
  }
  static std::string BucketValue(uint64_t root, uint64_t seq,
                                 const std::vector<Item>& inline_items) {
    // A bucket value is 16 bytes of root page id and sequence.
    std::vector<std::byte> v(16);
    Set(v, 0, 8, root);
    Set(v, 8, 8, seq);
    // Root 0 marks an inline bucket: a tight leaf image with page id 0 follows the 16 bytes.
    if (root == 0) {
      auto image = LeafImage(inline_items, 0, 0);
      v.insert(v.end(), image.begin(), image.end());
    }
    return std::string(reinterpret_cast<const char*>(v.data()), v.size());
  }
};

TEST(FileFormat, NewFileLayoutByteForByte) {
  TempDir dir;
  auto plan = std::make_shared<testing::FaultPlan>();
  // With fail_at still at -1 nothing fails; arming only makes the log record calls from here on.
  plan->armed = true;
  Options o = testing::WithPageSize(4096);
  o.open_file = testing::FaultOpener(plan);
  auto db = MustOpen(dir.File("db"), o);
  // One write of the four pages, then one data sync.
  EXPECT_EQ(plan->log, (std::vector<std::string>{"write 0 16384", "datasync"}));
  KV_ASSERT_OK(db->Close());
  auto b = ReadFile(dir.File("db"));
  ASSERT_EQ(b.size(), 16384u);
  FileBuilder want(4096, 4);
  // Both metas name root 3, free list 2 and high water 4. Page 0 gets txid 0 and page 1 txid 1.
  want.Meta(0, 3, 2, 4, 0);
  want.Meta(1, 3, 2, 4, 1);
  // Page 2, which the metas name as the free list, and page 3, the empty root leaf, have headers
  // only.
  want.Header(2, 0x10, 0);
  want.Header(3, 0x02, 0);
  EXPECT_TRUE(b == want.bytes);
  // Checks the checksum at offset 72 against an independent hash, not only against the builder.
  EXPECT_EQ(Get(b, 72, 8), Fnv(b, 16, 56));
  EXPECT_EQ(Get(b, 4096 + 72, 8), Fnv(b, 4096 + 16, 56));
}

// A commit writes its pages in ascending order, syncs, writes the meta page
// over the older one, and syncs again: exactly two data syncs when the file
// does not grow; a growing commit first resizes and fully syncs the file.
TEST(FileFormat, CommitOrder) {
  TempDir dir;
  auto plan = std::make_shared<testing::FaultPlan>();
  Options o = testing::WithPageSize(4096);
  o.open_file = testing::FaultOpener(plan);
  auto db = MustOpen(dir.File("db"), o);
  auto commit = [&](size_t value_size) {
    // Clearing the log first makes each returned log hold only that one commit's calls.
    plan->log.clear();
    KV_EXPECT_OK(db->Update([&](Tx& tx) -> Status {
      auto b = tx.CreateBucketIfNotExists("b");
      if (!b.ok()) return b.error();
      for (int i = 0; i < 30; i++) {
        if (Status s = (*b)->Put("k" + std::to_string(i), std::string(value_size, 'v')); !s.ok()) {
          return s;
        }
      }
      return OkStatus();
    }));
    return plan->log;
  };
  commit(10);                                             // grows the new file once
  for (size_t value_size : {size_t{10}, size_t{5000}}) {  // the second one grows the file
    auto log = commit(value_size);
    ASSERT_GE(log.size(), 4u);
    size_t i = 0;
    if (value_size == 5000) {
      ASSERT_EQ(log[0].substr(0, 9), "truncate ");
      EXPECT_EQ(log[1], "fsync");
      i = 2;
    }
    uint64_t last = 0;
    for (; log[i] != "datasync"; i++) {
      // substr(6) skips "write "; stoull stops at the space before the length.
      uint64_t offset = std::stoull(log[i].substr(6));
      // Pages 0 and 1 are metas and are only written after the first data sync.
      EXPECT_GE(offset, 2 * 4096u) << log[i];
      // Requires offsets to rise strictly from one write to the next; the first write passes
      // because it is at least 8192.
      EXPECT_GT(offset + 1, last + 1) << "pages out of order";
      last = offset;
    }
    // After the first data sync come exactly the meta write and the second data sync.
    ASSERT_EQ(log.size(), i + 3);
    // The meta page alternates by commit count, here counting the commit at the top too: after an
    // odd count the write goes to offset 0, after an even one to 4096.
    EXPECT_EQ(log[i + 1],
              "write " + std::to_string(db->stats().commits % 2 == 1 ? 0 : 4096) + " 4096");
    EXPECT_EQ(log[i + 2], "datasync");
    EXPECT_EQ(std::count(log.begin(), log.end(), "datasync"), 2);
  }
}

TEST(FileFormat, FirstCommitsOverwritePageZeroThenOne) {
  TempDir dir;
  auto path = dir.File("db");
  auto db = MustOpen(path, testing::WithPageSize(4096));
  auto before = ReadFile(path);
  KV_ASSERT_OK(db->Update(
      [](Tx& tx) { return tx.CreateBucket("a").ok() ? OkStatus() : Status(Error("x")); }));
  auto after1 = ReadFile(path);
  EXPECT_EQ(Get(after1, 64, 8), 2u);  // txid of page 0
  EXPECT_TRUE(std::equal(after1.begin() + 4096, after1.begin() + 8192, before.begin() + 4096));
  KV_ASSERT_OK(db->Update([](Tx&) { return OkStatus(); }));
  auto after2 = ReadFile(path);
  // Txid 3 then goes over page 1 while page 0 keeps txid 2, so the meta page is txid % 2.
  EXPECT_EQ(Get(after2, 4096 + 64, 8), 3u);  // txid of page 1
  EXPECT_TRUE(std::equal(after2.begin(), after2.begin() + 4096, after1.begin()));
}

TEST(FileFormat, MetaChoice) {
  TempDir dir;
  auto path = dir.File("db");
  // Page 0: txid 2 with key "zero"; page 1: txid 1 with key "one". Leaves 4 and 5.
  auto build = [](uint64_t tx0, uint64_t tx1) {
    FileBuilder f(4096, 6);
    f.Meta(0, 4, 2, 6, tx0);
    f.Meta(1, 5, 3, 6, tx1);
    f.Header(2, 0x10, 0);
    f.Header(3, 0x10, 0);
    f.Leaf(4, {{0, "zero", "0"}});
    f.Leaf(5, {{0, "one", "1"}});
    return f;
  };
  auto first_key = [&](const std::vector<std::byte>& image) -> std::string {
    // Every call rewrites the same path, so each case opens a fresh image.
    WriteFile(path, image);
    auto db = DB::Open(path);
    if (!db.ok()) return "error: " + db.error().message();
    auto pairs = testing::Dump(**db, "");
    return pairs.empty() ? "" : pairs[0].first;
  };
  struct Case {
    const char* name;
    uint64_t tx0, tx1;
    size_t corrupt_offset;  // 0: none
    std::string want;
  };
  const Case cases[] = {
      {"larger id wins", 2, 1, 0, "zero"},
      {"larger id on page 1", 2, 3, 0, "one"},
      {"equal ids take page 0", 7, 7, 0, "zero"},
      {"bad checksum on page 0 falls back", 2, 1, 16 + 56, "one"},
      {"bad checksum on the older page is ignored", 2, 1, 4096 + 16 + 56, "zero"},
  };
  for (const Case& c : cases) {
    FileBuilder f = build(c.tx0, c.tx1);
    if (c.corrupt_offset != 0) f.bytes[c.corrupt_offset] ^= std::byte{1};
    EXPECT_EQ(first_key(f.bytes), c.want) << c.name;
  }
  // Both invalid: the error of page 0.
  struct Bad {
    size_t offset0, offset1;
    std::string want;
  };
  // Offset 16 flips the magic, 20 the version and 16 + 56 the checksum. The expected texts show
  // that magic and version are judged before the checksum, since their flips also break it.
  for (const Bad& bad :
       {Bad{16 + 56, 4096 + 16, "checksum error"}, Bad{16, 4096 + 16 + 56, "invalid database"},
        Bad{20, 4096 + 16, "version mismatch"}}) {
    FileBuilder f = build(2, 1);
    f.bytes[bad.offset0] ^= std::byte{1};
    f.bytes[bad.offset1] ^= std::byte{1};
    EXPECT_EQ(first_key(f.bytes), "error: " + bad.want);
  }
}

TEST(FileFormat, ShortFiles) {
  TempDir dir;
  auto path = dir.File("db");
  // Only meta page 0 is written; its high-water mark names 4 pages.
  FileBuilder f(4096, 2);
  f.Meta(0, 3, 2, 4, 0);
  struct Case {
    size_t size;
    std::string want;
  };
  // 100 bytes do not hold a whole meta page. 5000 bytes hold meta 0 but not page 1 or the 16384
  // bytes the meta names.
  for (const Case& c : {Case{100, "invalid database"}, Case{5000, "file size too small"}}) {
    std::vector<std::byte> image(f.bytes.begin(), f.bytes.begin() + static_cast<ptrdiff_t>(c.size));
    WriteFile(path, image);
    auto db = DB::Open(path);
    ASSERT_FALSE(db.ok()) << c.size;
    EXPECT_EQ(db.error().message(), c.want) << c.size;
  }
}

// A file made on a system with 16 KiB pages, with an inline bucket and a paged
// one, is read with P = 16384 and stays so after a commit.
TEST(FileFormat, ForeignPageSize16K) {
  TempDir dir;
  auto path = dir.File("db");
  const uint32_t p = 16384;
  FileBuilder f(p, 6);
  // Page 0 has txid 4 and page 1 txid 3, so page 0 is current. Both metas record the page size
  // 16384, which the open takes from the file since no page size is given.
  f.Meta(0, 3, 2, 6, 4);
  f.Meta(1, 3, 2, 6, 3);
  f.Header(2, 0x10, 0);
  // The three root elements have flags 1 and bucket values: an inline bucket with sequence 9 and
  // two pairs, a bucket rooted at leaf 4, and one rooted at the empty leaf 5.
  f.Leaf(3, {{1, "inline", FileBuilder::BucketValue(0, 9, {{0, "a", "1"}, {0, "b", "2"}})},
             {1, "paged", FileBuilder::BucketValue(4, 5, {})},
             {1, "paged2", FileBuilder::BucketValue(5, 0, {})}});
  f.Leaf(4, {{0, "x", std::string(100, 'x')}});
  f.Leaf(5, {});  // an empty leaf
  WriteFile(path, f.bytes);
  auto db = MustOpen(path);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->page_size(), p);
  KV_ASSERT_OK(db->Check());
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(testing::Dump(*db, "inline"), (std::vector<P>{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(testing::Dump(*db, "paged"), (std::vector<P>{{"x", std::string(100, 'x')}}));
  EXPECT_TRUE(testing::Dump(*db, "paged2").empty());
  KV_ASSERT_OK(db->Update([](Tx& tx) -> Status {
    auto b = tx.OpenBucket("inline");
    EXPECT_EQ((*b)->Sequence(), 9u);
    return (*b)->Put("c", "3");
  }));
  KV_ASSERT_OK(db->Close());
  auto bytes = ReadFile(path);
  // The commit grows and writes the file in whole 16 KiB pages.
  EXPECT_EQ(bytes.size() % p, 0u);
  db = MustOpen(path);
  EXPECT_EQ(db->page_size(), p);
  EXPECT_EQ(testing::Dump(*db, "inline").size(), 3u);
  KV_EXPECT_OK(db->Check());
}

TEST(FileFormat, FreelistForms) {
  struct Case {
    uint64_t n;
    uint16_t count;
    size_t ids_at;
  };
  // 65534 ids fit the 16-bit count, so ids follow the 16-byte header. 65535 stores 0xFFFF in the
  // count, puts the real count at 16 and starts the ids at 24.
  for (Case c : {Case{65534, 65534, 16}, Case{65535, 0xFFFF, 24}}) {
    std::vector<uint64_t> ids(c.n);
    for (uint64_t i = 0; i < c.n; i++) ids[i] = 10 + i;
    uint64_t pages = fmt::FreelistPages(c.n, 4096);
    std::vector<std::byte> block(pages * 4096);
    // Page id 7 and the overflow count are pages - 1, so the list spans `pages` pages from one
    // header.
    fmt::EncodeFreelist(block, 7, static_cast<uint32_t>(pages - 1), ids);
    EXPECT_EQ(Get(block, 10, 2), c.count);
    if (c.count == 0xFFFF) {
      EXPECT_EQ(Get(block, 16, 8), c.n);
    }
    EXPECT_EQ(Get(block, c.ids_at, 8), 10u);
    EXPECT_EQ(Get(block, c.ids_at + 8 * (c.n - 1), 8), 10 + c.n - 1);
    std::vector<uint64_t> back;
    KV_EXPECT_OK(fmt::DecodeFreelist(block, &back));
    EXPECT_EQ(back, ids);
  }
  // A list whose content is exactly 2 pages takes 3.
  EXPECT_EQ(fmt::FreelistPages((2 * 4096 - 16) / 8, 4096), 3u);
  // 1021 ids take 16 + 8168 = 8184 bytes, which fit in 2 pages; 1022 ids fill exactly 8192 and
  // take 3, as asserted above.
  EXPECT_EQ(fmt::FreelistPages((2 * 4096 - 16) / 8 - 1, 4096), 2u);
}

// Hand-built files whose free lists hold 65534 and 65535 ids open, check and
// commit; the rewritten list uses the escaped form.
TEST(FileFormat, LargeFreelistFilesRoundTrip) {
  for (uint64_t n : {uint64_t{65534}, uint64_t{65535}}) {
    TempDir dir;
    auto path = dir.File("db");
    // Small 1 KiB pages keep the hand-built file short even though the free list spans many pages.
    const uint32_t p = 1024;
    uint64_t fl_pages = fmt::FreelistPages(n, p);
    uint64_t root = 2 + fl_pages;
    // The free ids are the n pages just past the root, so the high-water mark is root + 1 + n.
    uint64_t hwm = root + 1 + n;
    FileBuilder f(p, root + 1);
    f.Meta(0, root, 2, hwm, 2);
    f.Meta(1, root, 2, hwm, 1);
    std::vector<uint64_t> ids(n);
    for (uint64_t i = 0; i < n; i++) ids[i] = root + 1 + i;
    std::vector<std::byte> block(fl_pages * p);
    fmt::EncodeFreelist(block, 2, static_cast<uint32_t>(fl_pages - 1), ids);
    std::memcpy(f.bytes.data() + size_t{2} * p, block.data(), block.size());
    f.Leaf(root, {{0, "k", "v"}});
    WriteFile(path, f.bytes);
    // Only pages up to the root hold bytes. Extending to the high-water mark makes the free pages
    // exist, reading as zero, without being written.
    std::filesystem::resize_file(path, hwm * p);  // sparse
    auto db = MustOpen(path);
    ASSERT_NE(db, nullptr);
    KV_ASSERT_OK(db->Check());
    KV_ASSERT_OK(db->Update([](Tx& tx) { return tx.Root().Put("k2", "v2"); }));
    KV_ASSERT_OK(db->Close());
    db = MustOpen(path);
    KV_EXPECT_OK(db->Check());
    EXPECT_EQ(testing::Dump(*db, "").size(), 2u);
  }
}

// A file whose meta names no free list gets one computed and committed at open.
TEST(FileFormat, MissingFreelistIsRebuilt) {
  TempDir dir;
  auto path = dir.File("db");
  {
    auto db = MustOpen(path, testing::WithPageSize(4096));
    for (int i = 0; i < 5; i++) {
      KV_ASSERT_OK(db->Update([&](Tx& tx) { return tx.Root().Put("k" + std::to_string(i), "v"); }));
    }
  }
  auto bytes = ReadFile(path);
  for (size_t page = 0; page < 2; page++) {
    size_t m = page * 4096 + 16;
    // All ones in the free-list field of both metas, with checksums redone so that both stay
    // valid.
    Set(bytes, m + 32, 8, ~uint64_t{0});
    Set(bytes, m + 56, 8, Fnv(bytes, m, 56));
  }
  WriteFile(path, bytes);
  auto db = MustOpen(path);
  ASSERT_NE(db, nullptr);
  KV_EXPECT_OK(db->Check());
  EXPECT_EQ(testing::Dump(*db, "").size(), 5u);
  KV_ASSERT_OK(db->Close());
  bytes = ReadFile(path);
  uint64_t tx0 = Get(bytes, 64, 8), tx1 = Get(bytes, 4096 + 64, 8);
  // The larger txid marks the meta that the open-time commit wrote.
  size_t current = tx0 > tx1 ? 16 : 4096 + 16;
  EXPECT_NE(Get(bytes, current + 32, 8), ~uint64_t{0});
}

// Doubling from 32 KiB to 16 MiB, then 16 MiB beyond what is needed.
TEST(FileFormat, GrowthSchedule) {
  TempDir dir;
  auto path = dir.File("db");
  auto db = MustOpen(path, testing::WithPageSize(4096));
  // A new file is four 4096-byte pages.
  EXPECT_EQ(std::filesystem::file_size(path), 16384u);
  uint64_t last = 16384;
  std::vector<uint64_t> sizes;
  std::string value(size_t{100} * 1024, 'v');
  // Values of 100 KiB push the file past 20 MiB; the bound of 200 commits stops the loop if it
  // never gets there.
  for (int i = 0; i < 200 && last <= (uint64_t{20} << 20); i++) {
    KV_ASSERT_OK(db->Update([&](Tx& tx) { return tx.Root().Put("k" + std::to_string(i), value); }));
    uint64_t size = std::filesystem::file_size(path);
    if (size == last) continue;
    std::vector<std::byte> bytes(8192);
    // The first 8192 bytes hold both meta pages; the high-water mark is at offset 56 of the
    // current one.
    std::ifstream(path, std::ios::binary).read(reinterpret_cast<char*>(bytes.data()), 8192);
    uint64_t tx0 = Get(bytes, 64, 8), tx1 = Get(bytes, 4096 + 64, 8);
    uint64_t hwm = Get(bytes, (tx0 > tx1 ? 0 : 4096) + 56, 8);
    if (size <= (uint64_t{16} << 20)) {
      // size & (size - 1) is zero only for powers of two, e.g. 32768 & 32767 = 0.
      EXPECT_EQ(size & (size - 1), 0u) << size;  // a power of two
      EXPECT_GE(size, 32768u);
    } else {
      // Past 16 MiB the size is one page past the high-water mark plus 16 MiB: a mark of 5000
      // gives 5001 * 4096 + 16777216 bytes.
      EXPECT_EQ(size, (hwm + 1) * 4096 + (uint64_t{16} << 20));
    }
    sizes.push_back(size);
    last = size;
  }
  EXPECT_GE(sizes.size(), 6u);
  EXPECT_GT(last, uint64_t{16} << 20);
  KV_EXPECT_OK(db->Check());
}

// Page fill after one transaction of puts: a tree that only grew at its end
// is split into full pages (half-full pages would stay half empty for good),
// any other at half a page; every page keeps at least two elements.
TEST(FileFormat, SplitFill) {
  constexpr uint32_t kPage = 4096;
  constexpr int kPairs = 300;
  const std::string value(100, 'v');
  // An element costs its fixed entry, an 8-byte key and the 100-byte value.
  const size_t element = fmt::kElementSize + 8 + value.size();  // 8-byte keys
  for (bool ascending : {true, false}) {
    SCOPED_TRACE(ascending ? "ascending keys" : "descending keys");
    TempDir dir;
    auto path = dir.File("db");
    auto db = MustOpen(path, testing::WithPageSize(kPage));
    KV_ASSERT_OK(db->Update([&](Tx& tx) -> Status {
      for (int i = 0; i < kPairs; i++) {
        // Nine bytes leave room for snprintf's terminating zero after eight digits.
        char key[9];
        std::snprintf(key, sizeof key, "%08d", ascending ? i : kPairs - 1 - i);
        if (Status s = tx.Root().Put(key, value); !s.ok()) return s;
      }
      return OkStatus();
    }));
    KV_ASSERT_OK(db->Check());
    KV_ASSERT_OK(db->Close());

    // The root bucket's tree from the newer meta: one branch over the leaves.
    const std::vector<std::byte> bytes = ReadFile(path);
    const size_t meta = Get(bytes, 64, 8) > Get(bytes, kPage + 64, 8) ? 0 : kPage;
    // Offset 32 of the meta page is the root field, meta + 16.
    const uint64_t root = Get(bytes, meta + 32, 8);
    ASSERT_EQ(Get(bytes, root * kPage + 8, 2), fmt::kBranchPage);
    std::vector<size_t> used, counts;
    for (uint64_t e = 0; e < Get(bytes, root * kPage + 10, 2); e++) {
      // A branch element keeps its child's page id 8 bytes into the element.
      const uint64_t leaf = Get(bytes, root * kPage + 16 + 16 * e + 8, 8) * kPage;
      ASSERT_EQ(Get(bytes, leaf + 8, 2), fmt::kLeafPage);
      const uint64_t count = Get(bytes, leaf + 10, 2);
      size_t size = fmt::kPageHeaderSize;
      for (uint64_t i = 0; i < count; i++) {
        const size_t at = leaf + 16 + 16 * i;
        size += fmt::kElementSize + Get(bytes, at + 8, 4) + Get(bytes, at + 12, 4);
      }
      used.push_back(size);
      counts.push_back(count);
    }
    ASSERT_GE(used.size(), 10u);
    // The last leaf only has to fit, since it takes whatever is left over.
    for (size_t i = 0; i + 1 < used.size(); i++) {
      SCOPED_TRACE("leaf " + std::to_string(i));
      EXPECT_GE(counts[i], 2u);
      const size_t limit = ascending ? kPage : kPage / 2;
      EXPECT_LE(used[i], limit);
      // Each checked page was full up to its limit: one more element would have passed it.
      EXPECT_GT(used[i] + element, limit);  // no room left for one more element
    }
    EXPECT_LE(used.back(), kPage);
  }
}

TEST(FileFormat, ValueTooLarge) {
  TempDir dir;
  auto db = MustOpen(dir.File("db"));
  size_t huge = kMaxValueSize + 1;
  // Reserved, never touched: the size check comes before any read.
  void* mem = ::mmap(nullptr, huge, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  Status s = db->Update([&](Tx& tx) {
    return tx.Root().Put("k", std::string_view(static_cast<const char*>(mem), huge));
  });
  ::munmap(mem, huge);
  ASSERT_FALSE(s.ok());
  // The put is refused by its size alone, before any byte of the reserved memory is read.
  EXPECT_EQ(s.error().message(), kErrValueTooLarge);
}

TEST(FileFormat, SecondProcessTimesOut) {
  TempDir dir;
  auto path = dir.File("db");
  // The parent keeps the database open, so the lock stays taken for the child's whole try.
  auto db = MustOpen(path);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  // The child reports through the pipe as "<message> <ms>", adding " T" when the error has the
  // timeout code.
  if (pid == 0) {
    Options o;
    o.timeout = std::chrono::seconds(1);
    auto start = std::chrono::steady_clock::now();
    auto other = DB::Open(path, o);
    long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    std::string msg = (other.ok() ? std::string("opened") : other.error().message()) + " " +
                      std::to_string(ms) +
                      (other.ok() || !other.error().Is(ErrorCode::kTimeout) ? "" : " T");
    (void)::write(fds[1], msg.data(), msg.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  // Zero-filled, and at most 127 bytes are read.
  char buf[128] = {};
  ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_GT(n, 0);
  std::string msg(buf, static_cast<size_t>(n));
  EXPECT_EQ(msg.substr(0, 8), "timeout ");
  long ms = std::stol(msg.substr(8));
  // The one-second timeout must take about a second, from 900 ms up to just under 1500 ms.
  EXPECT_GE(ms, 900);
  EXPECT_LT(ms, 1500);
  EXPECT_EQ(msg.substr(msg.size() - 2), " T");
}

}  // namespace
}  // namespace ruvo::kvstore
