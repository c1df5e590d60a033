/*
 * Checks the outbox file format, the retry waits, and the Outbox itself as it moves messages
 * between states. OutboxTest builds every box on one fake clock, in-memory files and a scripted
 * phone, with record_sent collecting what would be stored and Subscribe collecting events, and
 * drives sending by calling SendDue itself. Boxes opened one after another in a test share those
 * files, which is how restarts and damaged files are staged. The thread test lets Start run the
 * sender and waits on its event, and the lock tests use real files in a temporary directory so two
 * outboxes or another process can contend for the lock.
 */
#include "outbox/outbox.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "outbox/outbox_format.h"
#include "outbox/test_util.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace ruvo::outbox {
namespace {

using restsms::SendAttempt;
using restsms::SendOutcome;
using std::chrono::seconds;

// The address each answer carries shows up in the status text of a message that never reached the
// phone.
const SendAttempt kRefusedNoSim{SendOutcome::kRefused, "no SIM", "http://phone/send"};
const SendAttempt kNotReached{SendOutcome::kNotReached, "connection refused", "http://phone/send"};
const SendAttempt kNoAnswer{SendOutcome::kUnconfirmed, "no reply within 5 s", "http://phone/send"};

TEST(OutboxFormatTest, RoundTripsEveryField) {
  OutboxContents c;
  c.next_id = 9;
  Entry e;
  e.id = 7;
  e.number = "+15551234567";
  // The length 8 keeps the embedded NUL and the 'x' after it, so texts with UTF-8, newlines and
  // NUL bytes must survive whole.
  e.text = std::string("caf\xC3\xA9\n\0x", 8);
  e.state = State::kUnconfirmed;
  e.reason = "no reply within 5 s";
  e.attempts = 3;
  e.written = TimePoint(std::chrono::milliseconds(1700000000123));
  e.since = e.written + seconds(1);
  e.next_try = e.written + seconds(2);
  e.handed = e.written + seconds(3);
  // Left at its defaults: empty text and reason and zero times, the smallest entry the format
  // allows.
  Entry short_one;
  short_one.id = 8;
  short_one.number = "1";
  c.entries = {e, short_one};
  Result<OutboxContents> back = DecodeOutbox(EncodeOutbox(c));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, c);
}

TEST(OutboxFormatTest, DamagedFilesAreReportedNotReadAsFewerMessages) {
  OutboxContents c;
  c.next_id = 3;
  for (uint64_t id : {1, 2}) {
    Entry e;
    e.id = id;
    e.number = "5551234567";
    e.text = id == 1 ? "one" : "two";
    c.entries.push_back(e);
  }
  const std::string good = EncodeOutbox(c);
  std::string flipped = good;
  // Offset 40 lies inside the first entry's written time (entry at 24, id 8, state 1, attempts 4,
  // so written spans 37 to 44); only the CRC can notice it.
  flipped[40] ^= 0x10;
  std::string bad_magic = good;
  bad_magic[0] = 'X';
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"torn in the middle", good.substr(0, good.size() / 2)},
      {"torn before the checksum", good.substr(0, good.size() - 1)},
      {"a flipped bit", flipped},
      {"another file", bad_magic},
      {"bytes appended", good + "x"},
  };
  for (const Case& k : cases) {
    Result<OutboxContents> r = DecodeOutbox(k.bytes);
    ASSERT_FALSE(r.ok()) << k.name;
    EXPECT_EQ(r.error().code(), ErrorCode::kCorrupt) << k.name;
  }
}

// The wait doubles from 10 s per attempt and stops at 300 s: attempt 5 gives 160 s, and attempt 6
// would give 320 s, so it gets 300 s.
TEST(OutboxWaitTest, GrowsFromTenSecondsToFiveMinutes) {
  const std::pair<int, int> cases[] = {{1, 10}, {2, 20}, {3, 40}, {5, 160}, {6, 300}, {50, 300}};
  for (auto [attempts, secs] : cases) EXPECT_EQ(WaitAfter(attempts), seconds(secs)) << attempts;
}

class OutboxTest : public ::testing::Test {
 protected:
  // record_sent stands in for the message store and always succeeds, so recorded_ holds exactly
  // what the outbox chose to store as sent.
  std::unique_ptr<Outbox> OpenBox() {
    OutboxOptions o;
    o.path = "/db.outbox";
    o.phone = &phone_;
    o.clock = &clock_;
    o.files = &files_;
    o.record_sent = [this](const std::string& n, const std::string& t, TimePoint at) {
      recorded_.push_back({n, t, at});
      return OkStatus();
    };
    auto box = Outbox::Open(std::move(o));
    box->Subscribe([this](const Event& e) { events_.push_back(e); });
    return box;
  }
  // Returning a default Entry on an empty snapshot lets the test carry on after the failed EXPECT
  // instead of indexing an empty vector.
  Entry Only(const Outbox& box) {
    const std::vector<Entry> all = box.Snapshot();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? Entry{} : all[0];
  }

  struct Record {
    std::string number, text;
    TimePoint at;
  };
  FakeClock clock_;
  MemoryFiles files_;
  ScriptedPhone phone_;
  std::vector<Record> recorded_;
  std::vector<Event> events_;
};

TEST_F(OutboxTest, EachOutcomeLeavesTheEntryInItsState) {
  auto box = OpenBox();
  ASSERT_TRUE(box->Add("5551234567", "accepted").ok());
  // With no scripted answers the phone accepts, so the entry leaves the outbox and is recorded.
  ASSERT_TRUE(box->SendDue());
  EXPECT_TRUE(box->Snapshot().empty());
  ASSERT_EQ(recorded_.size(), 1u);
  EXPECT_EQ(recorded_[0].text, "accepted");
  EXPECT_EQ(events_.back().kind, Event::Kind::kAccepted);
  EXPECT_EQ(events_.back().status, "Sent to 5551234567");

  struct Case {
    SendAttempt answer;
    State state;
    std::string reason;
    std::string status;
  } cases[] = {
      {kRefusedNoSim, State::kFailed, "no SIM",
       "Not sent to 5551234567: the phone refused it: no SIM"},
      {kNotReached, State::kQueued, "connection refused",
       "Not sent to 5551234567: cannot reach the phone at http://phone/send (connection "
       "refused); next try in 10 s"},
      {kNoAnswer, State::kUnconfirmed, "no reply within 5 s", ""},
  };
  for (const Case& k : cases) {
    // Clearing the files makes each case's new box start empty instead of loading the entry the
    // previous case left behind.
    files_.files.clear();
    recorded_.clear();
    auto other = OpenBox();
    phone_.answers = {k.answer};
    ASSERT_TRUE(other->Add("5551234567", "hi").ok());
    ASSERT_TRUE(other->SendDue());
    const Entry e = Only(*other);
    EXPECT_EQ(e.state, k.state);
    EXPECT_EQ(e.reason, k.reason);
    if (!k.status.empty()) {
      EXPECT_EQ(events_.back().status, k.status);
    }
    EXPECT_TRUE(recorded_.empty()) << "stored only once accepted";
    // Only a message that never reached the phone is sent again by itself.
    clock_.now += std::chrono::hours(1);
    // An hour later only a queued entry is due again; failed and unconfirmed ones wait for the
    // user's keys, as UserKeysRetryDiscardAndKeep shows.
    EXPECT_EQ(other->SendDue(), k.state == State::kQueued);
  }
}

TEST_F(OutboxTest, NotReachedRetriesWithGrowingWaitsAndFailsAfterADay) {
  auto box = OpenBox();
  ASSERT_TRUE(box->Add("5551234567", "hi").ok());
  const TimePoint start = clock_.now;
  for (int i = 0; i < 3; ++i) phone_.answers.push_back(kNotReached);
  ASSERT_TRUE(box->SendDue());
  // The first miss is timed from when SendDue ran, which is `start` on the fake clock.
  EXPECT_EQ(Only(*box).next_try, start + seconds(10));
  EXPECT_FALSE(box->SendDue()) << "not before its time";
  clock_.now += seconds(10);
  ASSERT_TRUE(box->SendDue());
  // The second miss counts from the new now with the doubled wait of 20 s.
  EXPECT_EQ(Only(*box).next_try, clock_.now + seconds(20));
  // A push from the phone: at once.
  box->Nudge();
  ASSERT_TRUE(box->SendDue());
  // One rediscovery per not-reached answer given so far: three.
  EXPECT_EQ(phone_.rediscoveries, 3);

  phone_.answers = {kNotReached};
  // A full day after it was first tried, one more miss ends the retries and the entry fails with
  // the last error in its reason.
  clock_.now = start + std::chrono::hours(24);
  ASSERT_TRUE(box->SendDue());
  EXPECT_EQ(Only(*box).state, State::kFailed);
  EXPECT_EQ(Only(*box).reason, "the phone was not reached in 24 hours (connection refused)");
}

// The two spellings of 5551234567 count as one recipient here: "second" may not overtake "first"
// while "first" waits to be retried.
TEST_F(OutboxTest, OneRecipientsMessagesLeaveInOrderBehindAQueuedOne) {
  auto box = OpenBox();
  ASSERT_TRUE(box->Add("5551234567", "first").ok());
  ASSERT_TRUE(box->Add("+15551234567", "second, same conversation").ok());
  ASSERT_TRUE(box->Add("5559999999", "other").ok());
  phone_.answers = {kNotReached};
  while (box->SendDue()) {
  }
  // "other" went; "second" waits behind "first".
  ASSERT_EQ(phone_.sent.size(), 2u);
  EXPECT_EQ(phone_.sent[1].second, "other");
  ASSERT_EQ(box->Snapshot().size(), 2u);
  EXPECT_EQ(box->Snapshot()[1].state, State::kQueued);

  // Once the first is unconfirmed it holds nothing back.
  clock_.now += seconds(10);
  phone_.answers = {kNoAnswer};
  while (box->SendDue()) {
  }
  // Sent so far: first, other, first again, then second.
  ASSERT_EQ(phone_.sent.size(), 4u);
  EXPECT_EQ(phone_.sent[3].second, "second, same conversation");
  EXPECT_EQ(Only(*box).text, "first");
}

// Closing the box before editing its bytes makes the next open read only what was written to the
// file.
TEST_F(OutboxTest, SurvivesARestartAndASendingEntryComesBackUnconfirmed) {
  {
    auto box = OpenBox();
    ASSERT_TRUE(box->Add("5551234567", "queued").ok());
    ASSERT_TRUE(box->Add("5550000000", "was sending").ok());
  }
  // A crash while the second was out: its state on disk says sending.
  Result<OutboxContents> on_disk = DecodeOutbox(files_.files["/db.outbox"]);
  ASSERT_TRUE(on_disk.ok());
  // A message marked sending may have reached the phone, so on reopen it must come back
  // unconfirmed and is never sent on its own.
  on_disk->entries[1].state = State::kSending;
  files_.files["/db.outbox"] = EncodeOutbox(*on_disk);

  auto box = OpenBox();
  ASSERT_TRUE(box->load_status().ok());
  const std::vector<Entry> back = box->Snapshot();
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].state, State::kQueued);
  EXPECT_EQ(back[1].state, State::kUnconfirmed);
  while (box->SendDue()) {
  }
  ASSERT_EQ(phone_.sent.size(), 1u) << "the unconfirmed one is not sent again";
  EXPECT_EQ(phone_.sent[0].second, "queued");
}

TEST_F(OutboxTest, AFailedWriteAcknowledgesNothingAndSendsNothing) {
  auto box = OpenBox();
  ASSERT_TRUE(box->Add("5551234567", "kept").ok());
  const std::string before = files_.files["/db.outbox"];

  // Only the next Replace fails; the error is wrapped, and neither the in-memory list nor the file
  // takes the entry.
  files_.fail_writes = 1;
  Result<uint64_t> full = box->Add("5551234567", "disk full");
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().message(),
            "cannot write the outbox: write /db.outbox.tmp: No space left on device");
  EXPECT_EQ(box->Snapshot().size(), 1u);
  EXPECT_EQ(files_.files["/db.outbox"], before);

  // Marking it sending cannot be written: the request does not go out.
  files_.fail_writes = 1;
  // The sending state must be written before the phone is called, so a failed write leaves the
  // message queued and unsent.
  EXPECT_FALSE(box->SendDue());
  EXPECT_TRUE(phone_.sent.empty());
  EXPECT_EQ(Only(*box).state, State::kQueued);
}

TEST_F(OutboxTest, ADamagedFileIsSetAsideAndANewOutboxStarts) {
  {
    auto box = OpenBox();
    ASSERT_TRUE(box->Add("5551234567", "one").ok());
  }
  // Thirty bytes keep the magic and pass the 28-byte minimum, so decoding reaches the CRC and
  // reports "checksum mismatch".
  const std::string torn = files_.files["/db.outbox"].substr(0, 30);
  files_.files["/db.outbox"] = torn;
  auto box = OpenBox();
  ASSERT_FALSE(box->load_status().ok());
  EXPECT_EQ(box->load_status().error().message(),
            "outbox /db.outbox is damaged (checksum mismatch); it was moved to "
            "/db.outbox.damaged");
  // The damaged bytes are kept whole beside the new outbox, not deleted.
  EXPECT_EQ(files_.files["/db.outbox.damaged"], torn);
  EXPECT_TRUE(box->Snapshot().empty());
  ASSERT_TRUE(box->Add("5551234567", "two").ok());
  EXPECT_EQ(files_.files["/db.outbox.damaged"], torn) << "never overwritten";
}

TEST_F(OutboxTest, UserKeysRetryDiscardAndKeep) {
  auto box = OpenBox();
  const uint64_t failed = *box->Add("5551234567", "failed");
  const uint64_t unconfirmed = *box->Add("5552222222", "unconfirmed");
  phone_.answers = {kRefusedNoSim, kNoAnswer};
  // The hand-over time for both messages, taken before the clock moves on by 30 s.
  const TimePoint handed = clock_.now;
  while (box->SendDue()) {
  }
  clock_.now += seconds(30);

  // RetryNow makes a failed entry due at once; with no answers left the phone accepts it and it is
  // recorded.
  ASSERT_TRUE(box->RetryNow(failed).ok());
  ASSERT_TRUE(box->SendDue());
  EXPECT_EQ(phone_.sent.back().second, "failed");
  EXPECT_EQ(recorded_.back().text, "failed");

  // An accepted message has left the outbox, so Keep finds nothing to keep.
  EXPECT_FALSE(box->Keep(failed).ok()) << "gone already";
  ASSERT_TRUE(box->Keep(unconfirmed).ok());
  EXPECT_EQ(recorded_.back().text, "unconfirmed");
  // Keep records the unconfirmed message at its hand-over time, not at the later moment the user
  // pressed the key.
  EXPECT_EQ(recorded_.back().at, handed) << "stamped with the hand-over";
  EXPECT_TRUE(box->Snapshot().empty());

  const uint64_t queued = *box->Add("5551234567", "queued");
  phone_.answers = {kNotReached};
  ASSERT_TRUE(box->SendDue());
  // Discard drops a queued entry without recording it, so recorded_ still holds only the two
  // stored above.
  ASSERT_TRUE(box->Discard(queued).ok());
  EXPECT_TRUE(box->Snapshot().empty());
  EXPECT_EQ(events_.back().kind, Event::Kind::kRemoved);
  EXPECT_EQ(recorded_.size(), 2u);
}

// No clock is given here, so the box runs on its own clock while the test waits on real time.
TEST(OutboxThreadTest, TheSenderThreadSendsWhatIsAddedAndStops) {
  ScriptedPhone phone;
  MemoryFiles files;
  Mutex mu;
  CondVar cv;
  bool accepted = false;
  OutboxOptions o;
  o.path = "/db.outbox";
  o.phone = &phone;
  o.files = &files;
  auto box = Outbox::Open(std::move(o));
  box->Subscribe([&](const Event& e) {
    if (e.kind != Event::Kind::kAccepted) return;
    MutexLock lock(mu);
    accepted = true;
    cv.NotifyAll();
  });
  // Started before Add, so the sender thread is already running when the new entry arrives.
  box->Start();
  ASSERT_TRUE(box->Add("5551234567", "hi").ok());
  {
    MutexLock lock(mu);
    const auto deadline = std::chrono::steady_clock::now() + seconds(10);
    // WaitUntil returns false at the deadline, which ends the loop, so a sender that never sends
    // fails the test after 10 s instead of hanging it.
    while (!accepted && cv.WaitUntil(mu, deadline)) {
    }
    EXPECT_TRUE(accepted);
  }
  // Stop runs before the locals captured by the subscriber go out of scope.
  box->Stop();
}

// Only one process writes the outbox at a time: a second one waits for the
// first to let go, and one that waited in vain shows what it loaded but
// changes nothing, so neither overwrites what the other wrote.
class OutboxLockTest : public ::testing::Test {
 protected:
  // lock_wait is how long Open waits for another holder of the lock before giving up with
  // kTimeout.
  std::unique_ptr<Outbox> OpenBox(std::chrono::milliseconds wait) {
    OutboxOptions o;
    o.path = path_;
    o.phone = &phone_;
    o.lock_wait = wait;
    return Outbox::Open(std::move(o));
  }
  std::string Contents() { return ::ruvo::testing::ReadFile(path_); }

  ::ruvo::testing::TempDir dir_;
  const std::string path_ = dir_.File("db.outbox");
  ScriptedPhone phone_;
};

TEST_F(OutboxLockTest, ASecondOutboxOnTheFileChangesNothingWhileTheFirstLives) {
  auto first = OpenBox(seconds(5));
  ASSERT_TRUE(first->load_status().ok()) << first->load_status().error().message();
  ASSERT_TRUE(first->Add("5551234567", "one").ok());
  const std::string written = Contents();

  // Only 50 ms of waiting while the first box still holds the lock, so this open times out.
  auto second = OpenBox(std::chrono::milliseconds(50));
  ASSERT_FALSE(second->load_status().ok());
  EXPECT_EQ(second->load_status().error().code(), ErrorCode::kTimeout);
  EXPECT_EQ(second->load_status().error().message(),
            "outbox " + path_ + " is in use by another ruvo process");
  EXPECT_EQ(second->Snapshot().size(), 1u);  // it still shows what is there
  const Result<uint64_t> refused = second->AddUnconfirmed("5550000", "two", "no reply", {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), second->load_status().error().message());
  // Removing is refused as well; Contents then shows the file exactly as the first box wrote it.
  EXPECT_FALSE(second->Discard(second->Snapshot()[0].id).ok());
  EXPECT_EQ(Contents(), written);

  // Once the first lets go, the next one takes over with all it wrote.
  first.reset();
  second.reset();
  auto third = OpenBox(std::chrono::milliseconds(50));
  ASSERT_TRUE(third->load_status().ok()) << third->load_status().error().message();
  ASSERT_TRUE(third->AddUnconfirmed("5550000", "two", "no reply", {}).ok());
  EXPECT_EQ(third->Snapshot().size(), 2u);
}

// Another process (here flock(1)) holds the lock for a moment, as a
// script's send does: Open waits for it and then works as usual.
TEST_F(OutboxLockTest, OpenWaitsForAnotherProcessToLetGo) {
  ::ruvo::testing::ScratchDir scratch("ruvo-outbox-lock");
  // flock creates this file only once it holds "<path>.lock", so its presence means the lock is
  // taken.
  const std::string held = scratch / "held";
  ::ruvo::testing::Child holder = ::ruvo::testing::Child::Start(
      {"flock", path_ + ".lock", "-c", "touch " + held + "; sleep 0.5"}, {"PATH=/usr/bin:/bin"},
      scratch / "out", scratch / "err");
  ASSERT_GT(holder.pid(), 0);
  // Polls every 5 ms for up to 10 s, so the opens below never run before the other process holds
  // the lock.
  ASSERT_TRUE(::ruvo::testing::WaitUntil([&] { return std::filesystem::exists(held); },
                                         std::chrono::seconds(10), std::chrono::milliseconds(5)));

  // Fifty milliseconds falls well inside the half-second the other process holds the lock.
  EXPECT_EQ(OpenBox(std::chrono::milliseconds(50))->load_status().error().code(),
            ErrorCode::kTimeout);
  const auto start = std::chrono::steady_clock::now();
  auto box = OpenBox(seconds(10));
  ASSERT_TRUE(box->load_status().ok()) << box->load_status().error().message();
  // At least 100 ms and not the full half-second, because part of the hold already passed during
  // the earlier 50 ms attempt.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_TRUE(box->Add("5551234567", "after the wait").ok());
  EXPECT_EQ(holder.Wait(std::chrono::seconds(10)), 0);
}

}  // namespace
}  // namespace ruvo::outbox
