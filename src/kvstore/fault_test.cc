// Failures and crashes during a commit: the file must keep naming the
// previous state (or, once the commit succeeded, the new one) and pass the check.
#include <filesystem>

#include <gtest/gtest.h>

#include "kvstore/db.h"
#include "kvstore/fault_file.h"
#include "kvstore/test_util.h"

namespace ruvo::kvstore {
namespace {

using testing::Dump;
using testing::MustOpen;
using testing::TempDir;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// State A: a bucket of 40 pairs. The change to B rewrites some, deletes some
// and adds enough to grow the file.
void MakeStateA(DB& db) {
  KV_ASSERT_OK(db.Update([](Tx& tx) -> Status {
    auto b = tx.CreateBucket("b");
    for (int i = 0; i < 40; i++) {
      if (Status s = (*b)->Put("k" + std::to_string(i), std::string(100, 'a')); !s.ok()) return s;
    }
    return OkStatus();
  }));
}

Status ChangeToB(Tx& tx) {
  auto b = tx.OpenBucket("b");
  if (!b.ok()) return b.error();
  for (int i = 0; i < 10; i++) {
    if (Status s = (*b)->Delete("k" + std::to_string(i)); !s.ok()) return s;
  }
  for (int i = 20; i < 200; i++) {
    if (Status s = (*b)->Put("k" + std::to_string(i), std::string(300, 'b')); !s.ok()) return s;
  }
  auto c = tx.CreateBucket("c");
  if (!c.ok()) return c.error();
  return (*c)->Put("x", "y");
}

struct States {
  Pairs a_b, a_top, b_b, b_top;
};

States Expected() {
  TempDir dir;
  auto db = MustOpen(dir.File("db"), testing::WithPageSize(4096));
  States s;
  MakeStateA(*db);
  s.a_b = Dump(*db, "b");
  s.a_top = Dump(*db, "");
  KV_EXPECT_OK(db->Update(ChangeToB));
  s.b_b = Dump(*db, "b");
  s.b_top = Dump(*db, "");
  return s;
}

TEST(Faults, FailingCallAtEachStepOfACommit) {
  const States want = Expected();
  struct Kind {
    testing::Call call;
    std::string text;
  };
  const Kind kinds[] = {
      {testing::Call::kWrite, "injected write failure"},
      {testing::Call::kDataSync, "injected fdatasync failure"},
      {testing::Call::kTruncate, "file resize error: injected truncate failure"},
      {testing::Call::kSync, "file sync error: injected fsync failure"},
  };
  for (const Kind& kind : kinds) {
    for (int at = 0;; at++) {
      TempDir dir;
      auto path = dir.File("db");
      auto plan = std::make_shared<testing::FaultPlan>();
      Options o = testing::WithPageSize(4096);
      o.open_file = testing::FaultOpener(plan);
      auto db = MustOpen(path, o);
      MakeStateA(*db);
      plan->armed = true;
      plan->fail_call = kind.call;
      plan->fail_at = at;
      Status s = db->Update(ChangeToB);
      if (s.ok()) {
        // Past the last call of this kind: the commit went through.
        EXPECT_GT(at, 0);
        EXPECT_EQ(Dump(*db, "b"), want.b_b);
        break;
      }
      SCOPED_TRACE(kind.text + " at call " + std::to_string(at));
      EXPECT_EQ(s.error().message(), kind.text);
      plan->armed = false;
      // The same handle goes on from the previous state...
      EXPECT_EQ(Dump(*db, "b"), want.a_b);
      KV_EXPECT_OK(db->Check());
      // ...and so does the file.
      KV_ASSERT_OK(db->Close());
      db = MustOpen(path);
      EXPECT_EQ(Dump(*db, "b"), want.a_b);
      EXPECT_EQ(Dump(*db, ""), want.a_top);
      KV_EXPECT_OK(db->Check());
      // A later commit works and lands.
      KV_ASSERT_OK(db->Update(ChangeToB));
      KV_ASSERT_OK(db->Close());
      db = MustOpen(path);
      EXPECT_EQ(Dump(*db, "b"), want.b_b);
      KV_EXPECT_OK(db->Check());
    }
  }
}

// A failed commit on a live handle must not hand out pages that the file
// still uses: fail one, commit again, and crash-free reopen sees a good file.
TEST(Faults, FailedCommitThenCommitKeepsFreeListSound) {
  TempDir dir;
  auto path = dir.File("db");
  auto plan = std::make_shared<testing::FaultPlan>();
  Options o = testing::WithPageSize(4096);
  o.open_file = testing::FaultOpener(plan);
  auto db = MustOpen(path, o);
  MakeStateA(*db);
  for (int round = 0; round < 20; round++) {
    plan->armed = true;
    plan->fail_call = testing::Call::kDataSync;
    plan->fail_at = round % 2;  // after the data pages, or after the meta page
    for (int& n : plan->seen) n = 0;
    EXPECT_FALSE(db->Update([&](Tx& tx) {
                     return tx.CreateBucketIfNotExists("b").ok()
                                ? (*tx.OpenBucket("b"))
                                      ->Put("r" + std::to_string(round), std::string(500, 'r'))
                                : Status(Error("x"));
                   }).ok());
    plan->armed = false;
    KV_ASSERT_OK(db->Update([&](Tx& tx) {
      return (*tx.OpenBucket("b"))->Put("ok" + std::to_string(round), std::string(500, 'o'));
    }));
    KV_ASSERT_OK(db->Check());
  }
  KV_ASSERT_OK(db->Close());
  db = MustOpen(path);
  KV_EXPECT_OK(db->Check());
  EXPECT_EQ(Dump(*db, "b").size(), 40u + 20u);
}

// Power loss at every write and sync of a commit, with the unsynced writes
// lost or kept and the interrupted write torn.
TEST(Faults, TornWritesAtEveryStepOfACommit) {
  const States want = Expected();
  TempDir dir;
  auto base = dir.File("base");
  {
    auto db = MustOpen(base, testing::WithPageSize(4096));
    MakeStateA(*db);
  }
  for (int at = 0;; at++) {
    SCOPED_TRACE("crash at call " + std::to_string(at));
    auto path = dir.File("db");
    std::filesystem::copy_file(base, path, std::filesystem::copy_options::overwrite_existing);
    auto plan = std::make_shared<testing::CrashPlan>();
    Options o;
    o.open_file = testing::CrashOpener(plan);
    auto db = MustOpen(path, o);
    plan->durable = testing::ReadFile(path);
    plan->armed = true;
    plan->crash_at = at;
    Status s = db->Update(ChangeToB);
    bool committed = s.ok();
    bool meta_unsynced = false;
    for (const auto& w : plan->unsynced) meta_unsynced |= w.offset < size_t{2} * 4096;
    (void)db->Close();
    int variant = 0;
    for (bool keep_unsynced : {false, true}) {
      for (bool keep_torn : {false, true}) {
        SCOPED_TRACE("variant " + std::to_string(variant++));
        auto image_path = dir.File("image");
        testing::WriteFile(image_path, plan->Image(keep_unsynced, keep_torn));
        auto reopened = DB::Open(image_path);
        ASSERT_TRUE(reopened.ok()) << reopened.error().message();
        KV_EXPECT_OK((*reopened)->Check());
        // A torn meta page fails its checksum, so only a whole new meta
        // page makes the new state current.
        bool new_state = committed || (keep_unsynced && meta_unsynced);
        EXPECT_EQ(Dump(**reopened, "b"), new_state ? want.b_b : want.a_b);
        EXPECT_EQ(Dump(**reopened, ""), new_state ? want.b_top : want.a_top);
      }
    }
    if (committed) break;
  }
}

}  // namespace
}  // namespace ruvo::kvstore
