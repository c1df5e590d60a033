// The outbox: messages typed (or queued by a script) that the phone has not
// accepted yet, kept durably beside the database, and the sender that works
// through them on a thread of its own.
//
//   outbox::OutboxOptions o;
//   o.path = outbox::OutboxPathFor(db_path);
//   o.phone = &phone;                    // makes the requests
//   o.record_sent = [&](...) {...};      // stores an accepted message
//   auto box = outbox::Outbox::Open(std::move(o));
//   if (!box->load_status().ok()) ...    // a damaged file was set aside
//   box->Subscribe([](const outbox::Event& e) { ... });
//   box->Start();
//   Result<uint64_t> id = box->Add("5551234567", "hi");  // durable on return
//
// Each entry has a state: queued (waiting for its next try), sending (its
// request is out), failed (the phone refused it, or 24 hours passed without
// reaching the phone) or unconfirmed (the request reached the phone and no
// readable reply came: the phone may have sent it, so it is never sent again
// unless the user asks). Entries to one recipient leave in the order they
// were written: the first queued or sending entry of a recipient holds back
// the rest; failed and unconfirmed ones hold back nothing. An entry the
// phone accepts is handed to `record_sent` and leaves the outbox.
//
// Every change is written to the file before the call that made it returns
// (or, on the sender's side, before the request goes out): after a crash the
// outbox holds every entry it acknowledged, and an entry that was sending is
// unconfirmed.
//
// One process at a time writes the file: an Outbox holds an exclusive lock
// on "PATH.lock" (flock) from before it loads the file until it is
// destroyed. The file is rewritten whole from what the Outbox loaded, so a
// hold taken only around each write would still let one process overwrite
// what another added since it loaded; and the lock lives in a file of its
// own because every write replaces the outbox file by a rename, which a lock
// on the old file would not cover. Open waits a little for another holder
// (a script's send holds it for one write); an Outbox that did not get the
// lock shows what it loaded but refuses every change.
//
// Thread safety: every public method may be called from any thread. The
// entries are guarded by mu_; file writes are serialised by write_mu_,
// which is taken before mu_ and never held while the phone is asked.
// Subscribers are called without either lock, on the thread that made the
// change (the sender's thread for outcomes): they must not block.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "outbox/outbox_format.h"
#include "restsms/phone_client.h"

namespace ruvo::outbox {

// The time, for tests to fix it.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
};
Clock& SystemClock();

// Whole-file reads and replacements, for tests to inject faults.
class Files {
 public:
  virtual ~Files() = default;
  // ErrorCode::kNotFound when there is no file.
  virtual Result<std::string> Read(const std::string& path) = 0;
  // Replaces `path` with `bytes` so that a crash leaves the old or the new
  // contents, both on disk before it returns.
  virtual Status Replace(const std::string& path, std::string_view bytes) = 0;
  // Moves a damaged file out of the way.
  virtual Status Rename(const std::string& from, const std::string& to) = 0;

  // The hold of a lock file, released when destroyed.
  class Lock {
   public:
    virtual ~Lock() = default;
  };
  // Takes the exclusive lock of the file `path` (created when missing)
  // without waiting; null when someone else holds it. This one, for files
  // that no other process sees, always grants it.
  virtual Result<std::unique_ptr<Lock>> TryLock(const std::string& path);
};
Files& RealFiles();

// Who makes the requests: the phone client in the program.
class Phone {
 public:
  virtual ~Phone() = default;
  virtual restsms::SendAttempt Send(const std::string& number, const std::string& text) = 0;
  // Looks for the phone on the network once, when the program may; false
  // when it may not (the sender then only waits).
  virtual bool Rediscover() = 0;
};

// A Phone over the program's send client.
class ClientPhone : public Phone {
 public:
  explicit ClientPhone(restsms::PhoneClient& client) : client_(client) {}
  restsms::SendAttempt Send(const std::string& number, const std::string& text) override {
    return client_.SendOnce(number, text);
  }
  bool Rediscover() override {
    if (!client_.has_retry()) return false;
    (void)client_.RetryFindRestSms(1);
    return true;
  }

 private:
  restsms::PhoneClient& client_;
};

// The outbox file of the database at `db_path`.
std::string OutboxPathFor(const std::string& db_path);

// Waits between tries that did not reach the phone: the first after
// kFirstWait, each next one twice as long, at most kLongestWait.
inline constexpr std::chrono::seconds kFirstWait{10};
inline constexpr std::chrono::seconds kLongestWait{300};
// An entry that has not reached the phone this long after it was written
// fails.
inline constexpr std::chrono::hours kGiveUpAfter{24};

std::chrono::seconds WaitAfter(int attempts);

struct Event {
  enum class Kind {
    kChanged,   // an entry was added or changed state; `entry` is its new form
    kAccepted,  // the phone accepted `entry` (stored as sent at `at`); it has left
    kKept,      // the user kept an unconfirmed `entry` as sent at `at`; it has left
    kRemoved,   // the user discarded `entry`
  };
  Kind kind = Kind::kChanged;
  Entry entry;
  TimePoint at{};
  // What the status line says about it, or "" for nothing.
  std::string status;
};
using Subscriber = std::function<void(const Event&)>;

struct OutboxOptions {
  std::string path;
  Phone* phone = nullptr;  // REQUIRES: set, outliving the outbox
  // Stores an accepted message as sent at `at`; its error is reported on
  // the status line, and the entry leaves the outbox all the same (the SMS
  // is out).
  std::function<Status(const std::string& number, const std::string& text, TimePoint at)>
      record_sent;
  Clock* clock = nullptr;  // the system clock when null
  Files* files = nullptr;  // the real files when null
  // How long Open waits for another process to let go of the outbox.
  std::chrono::milliseconds lock_wait{5000};
};

class Outbox {
 public:
  // Takes the lock (waiting up to lock_wait) and loads the file. A damaged
  // file is renamed to "PATH.damaged" and the outbox starts empty;
  // load_status() then says so (the file is kept for the user, never
  // overwritten). Entries that were sending become unconfirmed. When another
  // process keeps the lock, load_status() says that the outbox is in use
  // (ErrorCode::kTimeout) and every change fails with that error.
  static std::unique_ptr<Outbox> Open(OutboxOptions options);
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  Status load_status() const { return load_status_; }
  const std::string& path() const { return options_.path; }

  // Starts the sender thread; Stop (and the destructor) end it, waiting for
  // a request under way.
  void Start();
  void Stop();

  // Writes a new queued entry, due at once; the id on success. On failure
  // nothing was added.
  Result<uint64_t> Add(const std::string& number, const std::string& text);
  // Writes an entry that was handed to the phone at `handed` and got no
  // readable reply (a script's send).
  Result<uint64_t> AddUnconfirmed(const std::string& number, const std::string& text,
                                  const std::string& reason, TimePoint handed);
  // The user's keys: sends a queued, failed or unconfirmed entry again now;
  // drops one; keeps an unconfirmed one as sent at its hand-over time.
  Status RetryNow(uint64_t id);
  Status Discard(uint64_t id);
  Status Keep(uint64_t id);

  // Queued entries are tried at once (a push came from the phone).
  void Nudge();
  // The phone was found at `url`: queued entries are tried at once unless
  // their last try went to that same address.
  void PhoneFound(const std::string& url);

  std::vector<Entry> Snapshot() const;

  int Subscribe(Subscriber subscriber);
  void Unsubscribe(int token);

  // The sender's step, which the thread repeats: sends the first entry that
  // is due, if any, and records the outcome. True when one was sent.
  bool SendDue();
  // When the next queued entry is due (TimePoint::max() when none).
  TimePoint NextDue() const;

 private:
  explicit Outbox(OutboxOptions options);
  // Sets lock_, or lock_error_ when it cannot.
  void TakeLock();
  void Load();
  // Writes the entries; REQUIRES write_mu_ held, mu_ not.
  Status WriteLocked() EXCLUDES(mu_);
  void Publish(const Event& event);
  // The first due entry's id, or 0.
  uint64_t DueId(TimePoint now) const REQUIRES(mu_);
  Entry* Find(uint64_t id) REQUIRES(mu_);
  void Run();
  // The text of a write failure as the user sees it.
  Error WriteError(const Error& cause) const;
  Status Remove(uint64_t id, Event::Kind kind, std::string status, TimePoint at);

  OutboxOptions options_;
  Clock* clock_;
  Files* files_;
  Status load_status_;
  std::unique_ptr<Files::Lock> lock_;  // null: changes are refused with lock_error_
  Status lock_error_;

  Mutex write_mu_;  // taken before mu_
  mutable Mutex mu_;
  CondVar wake_;
  OutboxContents contents_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::string last_url_ GUARDED_BY(mu_);  // where the last try went
  uint64_t woken_ GUARDED_BY(mu_) = 0;    // bumped by every change the sender may care for

  Mutex subscribers_mu_;
  std::map<int, std::shared_ptr<const Subscriber>> subscribers_ GUARDED_BY(subscribers_mu_);
  int next_token_ GUARDED_BY(subscribers_mu_) = 1;

  std::thread thread_;
};

// The words at the end of an outbox line: "sending", "queued, next try
// 14:05:10", "failed: no SIM", "unconfirmed".
std::string StateWords(const Entry& entry);

}  // namespace ruvo::outbox
