// Store operations: results, errors, nested buckets, cursors, sequences, and
// a randomized comparison against an in-memory model.
#include "kvstore/db.h"

#include <chrono>
#include <future>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "kvstore/format.h"
#include "kvstore/test_util.h"

namespace ruvo::kvstore {
namespace {

using testing::Dump;
using testing::MustOpen;
using testing::TempDir;

TEST(Store, PutGetDeleteAndReopen) {
  TempDir dir;
  auto path = dir.File("db");
  {
    auto db = MustOpen(path);
    KV_ASSERT_OK(db->Update([](Tx& tx) -> Status {
      auto b = tx.CreateBucket("b");
      if (!b.ok()) return b.error();
      if (Status s = (*b)->Put("k1", "v1"); !s.ok()) return s;
      if (Status s = (*b)->Put("k2", ""); !s.ok()) return s;
      if (Status s = (*b)->Put("k3", "v3"); !s.ok()) return s;
      if (Status s = (*b)->Put("k1", "v1b"); !s.ok()) return s;  // replace
      return (*b)->Delete("k3");
    }));
    KV_ASSERT_OK(db->Update([](Tx& tx) -> Status {
      auto b = tx.OpenBucket("b");
      if (!b.ok()) return b.error();
      EXPECT_NE(*b, nullptr);
      return (*b)->Delete("absent");  // not an error
    }));
    KV_ASSERT_OK(db->Close());
  }
  auto db = MustOpen(path);
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(Dump(*db, "b"), (std::vector<P>{{"k1", "v1b"}, {"k2", ""}}));
  KV_EXPECT_OK(db->View([](Tx& tx) -> Status {
    auto b = tx.OpenBucket("b");
    auto v = (*b)->Get("k2");
    EXPECT_TRUE(v.ok() && v->has_value() && (*v)->empty());
    auto missing = (*b)->Get("k3");
    EXPECT_TRUE(missing.ok() && !missing->has_value());
    return OkStatus();
  }));
  KV_EXPECT_OK(db->Check());
}

// A transaction large enough that its buffers come as huge-page blocks (the
// stored pairs, the element vector of the node that takes them all, the
// commit's page buffers), then every pair read back after a reopen.
TEST(Store, LargeTransactionRoundTrips) {
  constexpr int kPairs = 60000;
  auto key = [](int i) { return "key" + std::to_string(1000000 + i); };
  auto value = [](int i) { return std::string(100, static_cast<char>('a' + i % 26)); };
  TempDir dir;
  auto path = dir.File("db");
  {
    auto db = MustOpen(path);
    KV_ASSERT_OK(db->Update([&](Tx& tx) -> Status {
      auto b = tx.CreateBucket("b");
      if (!b.ok()) return b.error();
      for (int i = 0; i < kPairs; i++) {
        if (Status s = (*b)->Put(key(i), value(i)); !s.ok()) return s;
      }
      return OkStatus();
    }));
    KV_ASSERT_OK(db->Close());
  }
  auto db = MustOpen(path);
  KV_EXPECT_OK(db->View([&](Tx& tx) -> Status {
    Cursor c = (*tx.OpenBucket("b"))->NewCursor();
    int i = 0;
    for (bool more = c.First(); more; more = c.Next(), i++) {
      if (c.key() != key(i) || c.value() != value(i)) {
        ADD_FAILURE() << "pair " << i << " is " << c.key();
        break;
      }
    }
    EXPECT_EQ(i, kPairs);
    return c.status();
  }));
  KV_EXPECT_OK(db->Check());
}

TEST(Store, ErrorTexts) {
  TempDir dir;
  auto db = MustOpen(dir.File("db"));
  std::string key_max(kMaxKeySize, 'k');
  std::string key_over(kMaxKeySize + 1, 'k');
  KV_ASSERT_OK(db->Update([&](Tx& tx) -> Status {
    auto b = tx.CreateBucket("b");
    EXPECT_TRUE(b.ok());
    EXPECT_TRUE((*b)->Put("plain", "v").ok());
    EXPECT_TRUE((*b)->CreateBucket("nested").ok());
    struct Case {
      const char* what;
      Status status;
      std::string_view want;
    };
    Case cases[] = {
        {"empty key", (*b)->Put("", "v"), kErrKeyRequired},
        {"long key", (*b)->Put(key_over, "v"), kErrKeyTooLarge},
        {"put over bucket", (*b)->Put("nested", "v"), kErrIncompatibleValue},
        {"delete bucket key", (*b)->Delete("nested"), kErrIncompatibleValue},
        {"empty bucket name",
         tx.CreateBucket("").ok() ? OkStatus() : Status(tx.CreateBucket("").error()),
         kErrBucketNameRequired},
        {"if-not-exists empty",
         tx.CreateBucketIfNotExists("").ok() ? OkStatus()
                                             : Status(tx.CreateBucketIfNotExists("").error()),
         kErrBucketNameRequired},
        {"create over value",
         (*b)->CreateBucket("plain").ok() ? OkStatus() : Status((*b)->CreateBucket("plain").error()),
         kErrIncompatibleValue},
        {"create existing",
         tx.CreateBucket("b").ok() ? OkStatus() : Status(tx.CreateBucket("b").error()),
         kErrBucketExists},
        {"delete missing bucket", tx.DeleteBucket("nope"), kErrBucketNotFound},
        {"delete value as bucket", (*b)->DeleteBucket("plain"), kErrIncompatibleValue},
    };
    for (const Case& c : cases) {
      EXPECT_FALSE(c.status.ok()) << c.what;
      if (!c.status.ok()) {
        EXPECT_EQ(c.status.error().message(), c.want) << c.what;
      }
    }
    EXPECT_TRUE(tx.DeleteBucket("nope").error().Is(ErrorCode::kNotFound));
    auto opened = (*b)->OpenBucket("plain");
    EXPECT_TRUE(opened.ok() && *opened == nullptr);
    return (*b)->Put(key_max, "");  // the largest key is stored
  }));
  // Read-only transactions refuse writes; finished ones refuse everything.
  auto tx = db->Begin(false);
  ASSERT_TRUE(tx.ok());
  auto b = (*tx)->OpenBucket("b");
  ASSERT_TRUE(b.ok() && *b != nullptr);
  EXPECT_EQ((*b)->Put("x", "y").error().message(), kErrTxNotWritable);
  EXPECT_EQ((*tx)->CreateBucket("c").error().message(), kErrTxNotWritable);
  EXPECT_EQ((*b)->NextSequence().error().message(), kErrTxNotWritable);
  EXPECT_EQ((*tx)->Commit().error().message(), kErrTxNotWritable);
  KV_EXPECT_OK((*tx)->Rollback());
  EXPECT_EQ((*b)->Get("x").error().message(), kErrTxClosed);
  EXPECT_EQ((*tx)->Rollback().error().message(), kErrTxClosed);
  auto w = db->Begin(true);
  ASSERT_TRUE(w.ok());
  KV_EXPECT_OK((*w)->Commit());
  EXPECT_EQ((*w)->Commit().error().message(), kErrTxClosed);
  KV_EXPECT_OK(db->Check());
}

TEST(Store, SequencesPersistAndRollBack) {
  TempDir dir;
  auto path = dir.File("db");
  auto db = MustOpen(path);
  KV_ASSERT_OK(db->Update([](Tx& tx) -> Status {
    auto b = tx.CreateBucketIfNotExists("LOG");
    EXPECT_EQ(*(*b)->NextSequence(), 1u);
    EXPECT_EQ(*(*b)->NextSequence(), 2u);
    return OkStatus();
  }));
  // A failing function rolls the sequence step back.
  Status failed = db->Update([](Tx& tx) -> Status {
    auto b = tx.CreateBucketIfNotExists("LOG");
    EXPECT_EQ(*(*b)->NextSequence(), 3u);
    return Error("boom");
  });
  EXPECT_EQ(failed.error().message(), "boom");
  KV_ASSERT_OK(db->Close());
  db = MustOpen(path);
  KV_ASSERT_OK(db->Update([](Tx& tx) -> Status {
    auto b = tx.CreateBucketIfNotExists("LOG");
    EXPECT_EQ((*b)->Sequence(), 2u);
    EXPECT_EQ(*(*b)->NextSequence(), 3u);
    return OkStatus();
  }));
  KV_EXPECT_OK(db->Check());
}

TEST(Store, CursorWalksBothWaysAndSeeks) {
  TempDir dir;
  auto db = MustOpen(dir.File("db"), testing::WithPageSize(1024));
  const int n = 500;  // several levels with 1 KiB pages
  auto key = [](int i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "key%05d", i * 2);
    return std::string(buf);
  };
  KV_ASSERT_OK(db->Update([&](Tx& tx) -> Status {
    auto b = tx.CreateBucket("b");
    for (int i = 0; i < n; i++) {
      if (Status s = (*b)->Put(key(i), std::string(20, 'v')); !s.ok()) return s;
    }
    return OkStatus();
  }));
  KV_ASSERT_OK(db->View([&](Tx& tx) -> Status {
    Cursor c = (*tx.OpenBucket("b"))->NewCursor();
    int i = 0;
    for (c.First(); c.valid(); c.Next()) EXPECT_EQ(c.key(), key(i++));
    EXPECT_EQ(i, n);
    for (c.Last(); c.valid(); c.Prev()) EXPECT_EQ(c.key(), key(--i));
    EXPECT_EQ(i, 0);
    EXPECT_TRUE(c.Seek("key00101"));  // between keys: the next one
    EXPECT_EQ(c.key(), key(51));
    EXPECT_TRUE(c.Seek(key(7)));
    EXPECT_EQ(c.key(), key(7));
    EXPECT_TRUE(c.Prev());
    EXPECT_EQ(c.key(), key(6));
    EXPECT_FALSE(c.Seek("zzz"));
    EXPECT_TRUE(c.Seek(""));
    EXPECT_EQ(c.key(), key(0));
    return c.status();
  }));
}

// Deleting through a cursor must not skip the pair after the deleted one.
TEST(Store, CursorDeleteVisitsEveryPair) {
  TempDir dir;
  auto db = MustOpen(dir.File("db"), testing::WithPageSize(1024));
  KV_ASSERT_OK(db->Update([&](Tx& tx) -> Status {
    auto b = tx.CreateBucket("b");
    for (int i = 0; i < 300; i++) {
      if (Status s = (*b)->Put("k" + std::to_string(1000 + i), "v"); !s.ok()) return s;
    }
    return OkStatus();
  }));
  KV_ASSERT_OK(db->Update([&](Tx& tx) -> Status {
    Cursor c = (*tx.OpenBucket("b"))->NewCursor();
    int visited = 0;
    for (c.First(); c.valid(); c.Next()) {
      visited++;
      if (Status s = c.Delete(); !s.ok()) return s;
    }
    EXPECT_EQ(visited, 300);
    return c.status();
  }));
  EXPECT_TRUE(Dump(*db, "b").empty());
  KV_EXPECT_OK(db->Check());
}

TEST(Store, DeleteBucketFreesItsPages) {
  TempDir dir;
  auto db = MustOpen(dir.File("db"), testing::WithPageSize(1024));
  KV_ASSERT_OK(db->Update([&](Tx& tx) -> Status {
    auto outer = tx.CreateBucket("outer");
    auto inner = (*outer)->CreateBucket("inner");
    for (int i = 0; i < 200; i++) {
      std::string k = "k" + std::to_string(i);
      if (Status s = (*inner)->Put(k, std::string(50, 'x')); !s.ok()) return s;
      if (Status s = (*outer)->Put(k, std::string(3000, 'y')); !s.ok()) return s;  // overflow pages
    }
    return OkStatus();
  }));
  KV_ASSERT_OK(db->Check());
  KV_ASSERT_OK(db->Update([](Tx& tx) { return tx.DeleteBucket("outer"); }));
  KV_ASSERT_OK(db->Check());
  EXPECT_TRUE(Dump(*db, "").empty());
  // The freed pages are reused: filling again does not raise the file size much.
  uint64_t size_before = std::filesystem::file_size(db->path());
  KV_ASSERT_OK(db->Update([&](Tx& tx) -> Status {
    auto b = tx.CreateBucket("again");
    for (int i = 0; i < 100; i++) {
      if (Status s = (*b)->Put("k" + std::to_string(i), std::string(3000, 'z')); !s.ok()) return s;
    }
    return OkStatus();
  }));
  EXPECT_EQ(std::filesystem::file_size(db->path()), size_before);
  KV_EXPECT_OK(db->Check());
}

// Random puts, deletes, nested-bucket creation and removal, commits and
// rollbacks, checked against a model after every transaction and reopen.
TEST(Store, RandomOperationsMatchModel) {
  TempDir dir;
  auto path = dir.File("db");
  using Model = std::map<std::string, std::map<std::string, std::string>>;
  Model model;
  std::mt19937 rng(42);
  auto db = MustOpen(path, testing::WithPageSize(1024));
  auto rand_key = [&] { return "k" + std::to_string(rng() % 400); };
  auto rand_value = [&] {
    switch (rng() % 10) {
      case 0: return std::string(rng() % 5000, 'L');  // overflow pages
      case 1: return std::string();
      default: return std::string(rng() % 60, static_cast<char>('a' + rng() % 26));
    }
  };
  for (int round = 0; round < 120; round++) {
    Model next = model;
    bool rollback = rng() % 5 == 0;
    Status s = db->Update([&](Tx& tx) -> Status {
      int ops = 1 + static_cast<int>(rng() % 40);
      for (int op = 0; op < ops; op++) {
        std::string bname = "b" + std::to_string(rng() % 4);
        int what = static_cast<int>(rng() % 20);
        if (what == 0 && next.count(bname) != 0) {
          if (Status st = tx.DeleteBucket(bname); !st.ok()) return st;
          next.erase(bname);
          continue;
        }
        auto b = tx.CreateBucketIfNotExists(bname);
        if (!b.ok()) return b.error();
        auto& m = next[bname];
        std::string k = rand_key();
        if (what < 8) {
          if (Status st = (*b)->Delete(k); !st.ok()) return st;
          m.erase(k);
        } else {
          std::string v = rand_value();
          if (Status st = (*b)->Put(k, v); !st.ok()) return st;
          m[k] = v;
        }
      }
      return rollback ? Status(Error("rollback")) : OkStatus();
    });
    if (rollback) {
      ASSERT_EQ(s.error().message(), "rollback");
    } else {
      KV_ASSERT_OK(s);
      model = next;
    }
    if (round % 17 == 0) {
      KV_ASSERT_OK(db->Close());
      db = MustOpen(path);
    }
    KV_ASSERT_OK(db->Check());
    for (const auto& [bname, pairs] : model) {
      std::vector<std::pair<std::string, std::string>> want(pairs.begin(), pairs.end());
      ASSERT_EQ(Dump(*db, bname), want) << "bucket " << bname << " round " << round;
    }
    ASSERT_EQ(Dump(*db, "").size(), model.size());
  }
}

// A bucket is stored inline while its page image is at most a quarter page.
TEST(Store, InlineBoundary) {
  struct Case {
    size_t image;
    bool inline_expected;
  };
  for (Case c : {Case{1024, true}, Case{1025, false}}) {
    TempDir dir;
    auto db = MustOpen(dir.File("db"), testing::WithPageSize(4096));
    // One pair: image = 16 header + 16 element + key + value.
    size_t value_size = c.image - 16 - 16 - 1;
    KV_ASSERT_OK(db->Update([&](Tx& tx) -> Status {
      auto b = tx.CreateBucket("n");
      return (*b)->Put("k", std::string(value_size, 'v'));
    }));
    KV_ASSERT_OK(db->View([&](Tx& tx) -> Status {
      Cursor cur = tx.NewCursor();
      EXPECT_TRUE(cur.Seek("n") && cur.is_bucket());
      // The raw element value is the bucket header (and the inline image).
      return OkStatus();
    }));
    auto bytes = testing::ReadFile(db->path());
    KV_ASSERT_OK(db->Close());
    // Find the top-level leaf through the current meta and read the element.
    namespace fmt = format;
    fmt::Meta m0 = fmt::DecodeMeta(std::span(bytes).subspan(0, 4096));
    fmt::Meta m1 = fmt::DecodeMeta(std::span(bytes).subspan(4096, 4096));
    const fmt::Meta& m = m0.txid > m1.txid ? m0 : m1;
    auto leaf = std::span<const std::byte>(bytes).subspan(m.root * 4096, 4096);
    ASSERT_TRUE(fmt::NodePageFits(leaf, fmt::kLeafPage));
    fmt::Element e;
    ASSERT_TRUE(fmt::ReadLeafElement(leaf, 0, &e));
    EXPECT_EQ(e.key, "n");
    EXPECT_EQ(e.flags, fmt::kBucketElement);
    fmt::BucketHeader h = fmt::ReadBucketHeader(fmt::AsBytes(e.value));
    if (c.inline_expected) {
      EXPECT_EQ(h.root, 0u);
      EXPECT_EQ(e.value.size(), 16 + c.image);
    } else {
      EXPECT_NE(h.root, 0u);
      EXPECT_EQ(e.value.size(), 16u);
    }
  }
}

// RootPage and Sequence together change with every commit that writes a
// bucket and stay put when only another bucket is written; the parent's
// cursor reads both without opening the bucket.
TEST(Store, RootPageTellsWhetherABucketChanged) {
  TempDir dir;
  auto db = MustOpen(dir.File("db"), testing::WithPageSize(4096));
  auto version = [&](std::string_view name) {
    std::pair<uint64_t, uint64_t> v;
    KV_EXPECT_OK(db->View([&](Tx& tx) -> Status {
      auto b = tx.OpenBucket(name);
      if (b.ok() && *b != nullptr) v = {(*b)->RootPage(), (*b)->Sequence()};
      // The parent's cursor sees the same without opening the bucket.
      Cursor c = tx.NewCursor();
      EXPECT_TRUE(c.Seek(name));
      EXPECT_EQ(c.bucket_version(), (Cursor::BucketVersion{v.first, v.second}));
      return OkStatus();
    }));
    return v;
  };
  auto add = [&](std::string_view name, size_t value_size) {
    KV_ASSERT_OK(db->Update([&](Tx& tx) -> Status {
      auto b = tx.CreateBucketIfNotExists(name);
      auto seq = (*b)->NextSequence();
      return (*b)->Put(std::to_string(*seq), std::string(value_size, 'v'));
    }));
  };
  add("small", 10);
  EXPECT_EQ(version("small").first, 0u);  // inline
  add("big", 3000);
  add("big", 3000);
  const auto big = version("big");
  EXPECT_NE(big.first, 0u);
  add("small", 10);
  EXPECT_EQ(version("big"), big);
  add("big", 3000);
  EXPECT_NE(version("big").first, big.first);
  EXPECT_EQ(version("big").second, big.second + 1);
}

TEST(Store, BucketHoldingBucketIsNeverInline) {
  TempDir dir;
  auto db = MustOpen(dir.File("db"));
  KV_ASSERT_OK(db->Update([&](Tx& tx) -> Status {
    auto a = tx.CreateBucket("a");
    return (*a)->CreateBucket("b").ok() ? OkStatus() : Status(Error("create"));
  }));
  KV_ASSERT_OK(db->View([&](Tx& tx) -> Status {
    Cursor c = tx.NewCursor();
    EXPECT_TRUE(c.Seek("a"));
    return OkStatus();
  }));
  KV_EXPECT_OK(db->Check());  // the check enforces the inline rule
  auto names = Dump(*db, "a");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].second, "<bucket>");
}

// The value of `key` in bucket "b" as seen by `tx` (empty when absent).
std::string ValueIn(Tx& tx, std::string_view key) {
  auto b = tx.OpenBucket("b");
  if (!b.ok() || *b == nullptr) return "";
  auto v = (*b)->Get(key);
  return v.ok() && v->has_value() ? std::string(**v) : "";
}

// A thread that holds a read-only transaction begins another one while a
// writer grows the mapping: neither may wait for the other, and the first
// reader keeps reading its snapshot through the mapping it began on.
TEST(Store, NestedReaderWhileAWriterGrowsTheMappingDoesNotHang) {
  TempDir dir;
  auto db = MustOpen(dir.File("db"));
  ASSERT_TRUE(db);
  const std::string first(100, 'a');
  KV_ASSERT_OK(db->Update([&](Tx& tx) -> Status {
    auto b = tx.CreateBucketIfNotExists("b");
    if (!b.ok()) return b.error();
    return (*b)->Put("first", first);
  }));
  const uint64_t remaps_before = db->stats().remaps;

  auto outer = db->Begin(false);
  ASSERT_TRUE(outer.ok());
  auto bucket = (*outer)->OpenBucket("b");
  ASSERT_TRUE(bucket.ok() && *bucket != nullptr);
  auto view = (*bucket)->Get("first");  // a view into the current mapping
  ASSERT_TRUE(view.ok() && view->has_value());

  // Far past the mapping of a fresh file, so the commit maps the file again.
  std::future<Status> grown = std::async(std::launch::async, [&] {
    return db->Update([](Tx& tx) -> Status {
      auto b = tx.CreateBucketIfNotExists("b");
      if (!b.ok()) return b.error();
      return (*b)->Put("big", std::string(size_t{4} << 20, 'b'));
    });
  });
  const bool writer_done = grown.wait_for(std::chrono::seconds(20)) == std::future_status::ready;

  // The nested reader, whether or not the writer is still growing.
  std::future<std::string> nested = std::async(std::launch::async, [&] {
    auto tx = db->Begin(false);
    if (!tx.ok()) return std::string("begin: ") + tx.error().message();
    std::string big = ValueIn(**tx, "big");
    (void)(*tx)->Rollback();
    return big;
  });
  const bool nested_done = nested.wait_for(std::chrono::seconds(20)) == std::future_status::ready;

  // The outer reader still sees its snapshot, through the old mapping.
  EXPECT_EQ(std::string(**view), first);
  EXPECT_EQ(ValueIn(**outer, "big"), "");
  // Ending the outer reader frees whatever might still wait, so the test
  // ends either way.
  (void)(*outer)->Rollback();
  EXPECT_TRUE(writer_done) << "the growing writer waited for a reader";
  EXPECT_TRUE(nested_done) << "the nested reader waited for the writer";
  KV_EXPECT_OK(grown.get());
  EXPECT_EQ(nested.get().size(), size_t{4} << 20);
  EXPECT_GT(db->stats().remaps, remaps_before);
  KV_EXPECT_OK(db->Check());
  KV_EXPECT_OK(db->Close());
}

}  // namespace
}  // namespace ruvo::kvstore
