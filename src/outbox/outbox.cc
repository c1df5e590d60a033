/*
 * Keeps the outbox file and sends its entries. Open takes the lock file, then Load decodes the
 * file into contents_. Every later change is made in memory under mu_, then written whole through
 * Files::Replace under write_mu_, then announced to subscribers; if the write fails, the memory
 * change is rolled back. The sender thread runs Run, which repeats SendDue until nothing is due,
 * then sleeps until the next due time, a bump of woken_, or Stop. SendDue writes an entry as
 * sending before asking the phone, then writes the outcome once the phone answers.
 */
#include "outbox/outbox.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <thread>

#include "common/file.h"
#include "common/format.h"
#include "logfilter/log.h"
#include "server/message_store.h"

namespace ruvo::outbox {

using logfilter::Log;

namespace {

// A file bigger than this is not an outbox ruvo wrote.
constexpr size_t kMaxFileBytes = size_t{64} << 20;

class SystemClockImpl : public Clock {
 public:
  TimePoint Now() override { return std::chrono::system_clock::now(); }
};

// Works on the real filesystem; Read passes kMaxFileBytes as the limit to ReadFileUpTo.
class RealFilesImpl : public Files {
 public:
  Result<std::string> Read(const std::string& path) override {
    return ReadFileUpTo(path, kMaxFileBytes);
  }
  Status Replace(const std::string& path, std::string_view bytes) override {
    if (Status s = ReplaceFile(path, bytes); !s.ok()) return s;
#ifndef RUVO_NO_SYNC
    // The rename itself must survive a crash too: sync the directory.
    const size_t slash = path.rfind('/');
    // The directory part keeps its trailing slash: "data/db.outbox" gives "data/", and a bare
    // "db.outbox" gives ".".
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return FileError("open", dir);
    const int rc = ::fsync(fd);
    // errno is saved before close, which may overwrite it, so the fsync error is the one reported.
    const int err = errno;
    ::close(fd);
    if (rc != 0) return FileError("fsync", dir, err);
#endif
    return OkStatus();
  }
  Status Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return FileError("rename", from);
    return OkStatus();
  }
  Result<std::unique_ptr<Lock>> TryLock(const std::string& path) override {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return FileError("open", path);
    // The exclusive flock does not block. An interrupted call is retried. A lock held elsewhere
    // (EWOULDBLOCK) gives an ok result holding null, so TakeLock can wait and try again. Any other
    // failure is an error, and in every failing case the descriptor is closed first.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK) return std::unique_ptr<Lock>();
      return FileError("flock", path, err);
    }
    // The descriptor passes to FileLock, which keeps it open, and so keeps the lock held, until
    // the Outbox drops it.
    return std::unique_ptr<Lock>(std::make_unique<FileLock>(fd));
  }

 private:
  // The lock goes with the descriptor: closing it lets go.
  class FileLock : public Lock {
   public:
    explicit FileLock(int fd) : fd_(fd) {}
    ~FileLock() override { ::close(fd_); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

   private:
    const int fd_;
  };
};

std::string ClockText(TimePoint t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  char buf[16];
  // "%H:%M:%S" needs eight characters plus the terminator, well within 16.
  std::strftime(buf, sizeof buf, "%H:%M:%S", &local);
  return buf;
}

int64_t Seconds(std::chrono::system_clock::duration d) {
  // Rounds up, so a part of a second counts as a whole one: 9.2 s becomes 10, and exactly 10 s
  // stays 10.
  return std::chrono::duration_cast<std::chrono::seconds>(d + std::chrono::milliseconds(999))
      .count();
}

// The recipient's place in the per-recipient order.
std::string RecipientKey(std::string_view number) { return server::NormalizeNumber(number); }

bool HoldsBack(State s) { return s == State::kQueued || s == State::kSending; }

}  // namespace

Clock& SystemClock() {
  static SystemClockImpl clock;
  return clock;
}

// The base version returns an empty Lock, never null, so TakeLock succeeds on its first try.
Result<std::unique_ptr<Files::Lock>> Files::TryLock(const std::string&) {
  return std::make_unique<Lock>();
}

Files& RealFiles() {
  static RealFilesImpl files;
  return files;
}

std::string OutboxPathFor(const std::string& db_path) { return db_path + ".outbox"; }

std::chrono::seconds WaitAfter(int attempts) {
  std::chrono::seconds wait = kFirstWait;
  // The wait doubles once per attempt after the first and stops at the cap: 1 attempt gives 10 s,
  // 2 give 20 s, and 5 give 160 s. At 6 it doubles to 320 s, which min cuts to 300 s. Zero or
  // negative attempts give 10 s.
  for (int i = 1; i < attempts && wait < kLongestWait; ++i) wait *= 2;
  return std::min(wait, kLongestWait);
}

std::string StateWords(const Entry& entry) {
  switch (entry.state) {
    case State::kSending: return "sending";
    case State::kQueued: return "queued, next try " + ClockText(entry.next_try);
    case State::kFailed: return "failed: " + entry.reason;
    case State::kUnconfirmed: return "unconfirmed";
  }
  return "";
}

Outbox::Outbox(OutboxOptions options)
    : options_(std::move(options)),
      clock_(options_.clock != nullptr ? options_.clock : &SystemClock()),
      files_(options_.files != nullptr ? options_.files : &RealFiles()) {}

std::unique_ptr<Outbox> Outbox::Open(OutboxOptions options) {
  std::unique_ptr<Outbox> box(new Outbox(std::move(options)));
  box->TakeLock();
  box->Load();
  // A load failure is the more specific report, so the lock error fills load_status_ only when
  // loading raised nothing. Changes still fail through WriteLocked, which returns lock_error_.
  if (!box->lock_error_.ok() && box->load_status_.ok()) box->load_status_ = box->lock_error_;
  return box;
}

Outbox::~Outbox() { Stop(); }

void Outbox::TakeLock() {
  const std::string lock_path = options_.path + ".lock";
  // The deadline uses steady_clock, not the injected Clock, so the wait does not depend on a test
  // clock.
  const auto deadline = std::chrono::steady_clock::now() + options_.lock_wait;
  for (;;) {
    Result<std::unique_ptr<Files::Lock>> held = files_->TryLock(lock_path);
    if (!held.ok()) {
      lock_error_ = Errorf("outbox %s: %w", options_.path, held.error());
      return;
    }
    if (*held != nullptr) {
      lock_ = std::move(*held);
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      lock_error_ = Error(Sprintf("outbox %s is in use by another ruvo process", options_.path),
                          ErrorCode::kTimeout);
      return;
    }
    // Polls every 10 ms; with a lock_wait of 5000 ms that is about 500 tries before kTimeout.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Outbox::Load() {
  Result<std::string> bytes = files_->Read(options_.path);
  if (!bytes.ok()) {
    // A missing file is an empty outbox, not an error.
    if (bytes.error().code() == ErrorCode::kNotFound) return;
    load_status_ = Errorf("outbox %s: %w", options_.path, bytes.error());
    return;
  }
  Result<OutboxContents> decoded = DecodeOutbox(*bytes);
  if (!decoded.ok()) {
    // The holder of the lock sets it aside, not a process that only looks.
    if (lock_ == nullptr) {
      load_status_ = Errorf("outbox %s is damaged (%s)", options_.path, decoded.error().message());
      return;
    }
    // Kept for the user; a new outbox starts beside it.
    const std::string aside = options_.path + ".damaged";
    // After the rename contents_ stays empty, so the next write creates a new file at the path
    // rather than overwriting the damaged one.
    const Status moved = files_->Rename(options_.path, aside);
    load_status_ = moved.ok()
                       ? Errorf("outbox %s is damaged (%s); it was moved to %s", options_.path,
                                decoded.error().message(), aside)
                       : Errorf("outbox %s is damaged (%s) and could not be moved: %s",
                                options_.path, decoded.error().message(), moved.error().message());
    return;
  }
  MutexLock lock(mu_);
  contents_ = std::move(*decoded);
  // The request of an entry that was sending may have reached the phone.
  for (Entry& e : contents_.entries) {
    if (e.state == State::kSending) {
      // This change reaches the file with the next write.
      e.state = State::kUnconfirmed;
      e.reason = "ruvo ended while it was being sent";
    }
  }
}

void Outbox::Start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { Run(); });
}

void Outbox::Stop() {
  {
    MutexLock lock(mu_);
    // stopping_ is set under mu_, and Run checks it under mu_ just before it waits, so the flag
    // cannot be missed between that check and the wait.
    stopping_ = true;
  }
  wake_.NotifyAll();
  // The join waits for any SendDue in progress, phone request included, because Run checks
  // stopping_ only between steps.
  if (thread_.joinable()) thread_.join();
}

Error Outbox::WriteError(const Error& cause) const {
  return Errorf("cannot write the outbox: %w", cause);
}

Status Outbox::WriteLocked() {
  // Without the lock every change fails with the lock error, and the caller rolls back its memory
  // change.
  if (lock_ == nullptr) return lock_error_;
  std::string bytes;
  {
    MutexLock lock(mu_);
    // Entries are encoded under mu_, and the disk write happens after mu_ is released, so readers
    // are not held up by the disk. The caller's write_mu_ keeps two writes from landing out of
    // order.
    bytes = EncodeOutbox(contents_);
  }
  if (Status s = files_->Replace(options_.path, bytes); !s.ok()) return WriteError(s.error());
  return OkStatus();
}

Result<uint64_t> Outbox::Add(const std::string& number, const std::string& text) {
  // write_mu_ spans the change, the write and any rollback, so no other write can store this entry
  // half-made or after it was rolled back.
  MutexLock write(write_mu_);
  Entry e;
  {
    MutexLock lock(mu_);
    const TimePoint now = clock_->Now();
    // A failed write rolls back the entry but not next_id, so that id is skipped.
    e.id = contents_.next_id++;
    e.number = number;
    e.text = text;
    e.state = State::kQueued;
    e.written = e.since = e.next_try = now;
    contents_.entries.push_back(e);
  }
  if (Status s = WriteLocked(); !s.ok()) {
    MutexLock lock(mu_);
    std::erase_if(contents_.entries, [&](const Entry& x) { return x.id == e.id; });
    return s.error();
  }
  {
    MutexLock lock(mu_);
    // Run compares woken_ with the value it saw before waiting, so this bump ends its wait and the
    // new entry is looked at at once.
    ++woken_;
  }
  wake_.NotifyAll();
  Publish({Event::Kind::kChanged, e, {}, ""});
  return e.id;
}

Result<uint64_t> Outbox::AddUnconfirmed(const std::string& number, const std::string& text,
                                        const std::string& reason, TimePoint handed) {
  MutexLock write(write_mu_);
  Entry e;
  {
    MutexLock lock(mu_);
    e.id = contents_.next_id++;
    e.number = number;
    e.text = text;
    e.state = State::kUnconfirmed;
    e.reason = reason;
    // written and since also take the caller's hand-over time, so Keep stores the message as sent
    // at that time.
    e.written = e.since = e.handed = handed;
    contents_.entries.push_back(e);
  }
  if (Status s = WriteLocked(); !s.ok()) {
    MutexLock lock(mu_);
    std::erase_if(contents_.entries, [&](const Entry& x) { return x.id == e.id; });
    return s.error();
  }
  // The sender is not woken: an unconfirmed entry is never due and holds back no other entry.
  Publish({Event::Kind::kChanged, e, {}, ""});
  return e.id;
}

Entry* Outbox::Find(uint64_t id) {
  for (Entry& e : contents_.entries) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

Status Outbox::RetryNow(uint64_t id) {
  MutexLock write(write_mu_);
  Entry before;
  Entry after;
  {
    MutexLock lock(mu_);
    Entry* e = Find(id);
    if (e == nullptr) return Error("no such message in the outbox", ErrorCode::kNotFound);
    // A sending entry belongs to the sender thread until its outcome is written.
    if (e->state == State::kSending) return Error("the message is being sent");
    // The whole entry is saved, so a failed write restores it exactly, attempts and written time
    // included.
    before = *e;
    const TimePoint now = clock_->Now();
    e->state = State::kQueued;
    e->since = e->next_try = now;
    // Backoff starts over: the next miss waits kFirstWait again.
    e->attempts = 0;
    // A new 24 hours from the user's own request.
    e->written = now;
    after = *e;
  }
  if (Status s = WriteLocked(); !s.ok()) {
    MutexLock lock(mu_);
    if (Entry* e = Find(id)) *e = before;
    return s;
  }
  {
    MutexLock lock(mu_);
    ++woken_;
  }
  wake_.NotifyAll();
  Publish({Event::Kind::kChanged, after, {}, Sprintf("Sending again to %s", after.number)});
  return OkStatus();
}

Status Outbox::Remove(uint64_t id, Event::Kind kind, std::string status, TimePoint at) {
  MutexLock write(write_mu_);
  Entry removed;
  size_t index = 0;
  {
    MutexLock lock(mu_);
    auto& v = contents_.entries;
    auto it = std::find_if(v.begin(), v.end(), [id](const Entry& e) { return e.id == id; });
    if (it == v.end()) return Error("no such message in the outbox", ErrorCode::kNotFound);
    if (it->state == State::kSending) return Error("the message is being sent");
    if (kind == Event::Kind::kKept && it->state != State::kUnconfirmed) {
      return Error("only an unconfirmed message can be kept as sent");
    }
    removed = *it;
    // Its position is kept so that a failed write puts it back in place, keeping the per-recipient
    // order.
    index = static_cast<size_t>(it - v.begin());
    v.erase(it);
    // Bumped before the write; a rollback leaves it bumped, so the sender only looks again.
    ++woken_;  // entries behind it may be free to go now
  }
  if (Status s = WriteLocked(); !s.ok()) {
    MutexLock lock(mu_);
    contents_.entries.insert(contents_.entries.begin() + static_cast<std::ptrdiff_t>(index),
                             removed);
    return s;
  }
  // A kept entry is recorded at its hand-over time; both callers pass an empty `at`.
  if (kind == Event::Kind::kKept) at = removed.handed;
  if (kind == Event::Kind::kKept && options_.record_sent) {
    // A failed record only changes the status text: the entry has already left memory and the
    // file.
    if (Status r = options_.record_sent(removed.number, removed.text, at); !r.ok()) {
      status = r.error().message();
    }
  }
  wake_.NotifyAll();
  Publish({kind, removed, at, std::move(status)});
  return OkStatus();
}

Status Outbox::Discard(uint64_t id) {
  return Remove(id, Event::Kind::kRemoved, "Discarded the message", {});
}

Status Outbox::Keep(uint64_t id) {
  return Remove(id, Event::Kind::kKept, "Kept the message as sent", {});
}

void Outbox::Nudge() {
  {
    MutexLock lock(mu_);
    const TimePoint now = clock_->Now();
    for (Entry& e : contents_.entries) {
      // Only future tries are pulled in, and attempts stay as they are, so a miss after the nudge
      // still backs off from where it was. The new next_try reaches the file at the next write.
      if (e.state == State::kQueued && e.next_try > now) e.next_try = now;
    }
    ++woken_;
  }
  wake_.NotifyAll();
}

void Outbox::PhoneFound(const std::string& url) {
  {
    MutexLock lock(mu_);
    // A find at the address the last try used is not new, so the entries keep their backoff.
    if (url == last_url_) return;
  }
  Nudge();
}

std::vector<Entry> Outbox::Snapshot() const {
  MutexLock lock(mu_);
  return contents_.entries;
}

int Outbox::Subscribe(Subscriber subscriber) {
  MutexLock lock(subscribers_mu_);
  const int token = next_token_++;
  // Held by shared_ptr so that Publish can still call it after dropping subscribers_mu_, even if
  // it is unsubscribed meanwhile.
  subscribers_[token] = std::make_shared<const Subscriber>(std::move(subscriber));
  return token;
}

void Outbox::Unsubscribe(int token) {
  MutexLock lock(subscribers_mu_);
  subscribers_.erase(token);
}

void Outbox::Publish(const Event& event) {
  std::vector<std::shared_ptr<const Subscriber>> targets;
  {
    MutexLock lock(subscribers_mu_);
    // Copied under the lock and called outside it, so a call may Subscribe or Unsubscribe without
    // deadlocking on subscribers_mu_.
    for (const auto& [token, s] : subscribers_) targets.push_back(s);
  }
  for (const auto& s : targets) (*s)(event);
}

// Walks entries in written order. The first queued or sending entry of each normalised number
// claims that recipient, and it is returned only if it is queued and due. Example: A then B are
// queued to one number, with A due in 20 s and B due now. A claims the number and B is skipped, so
// 0 comes back unless another recipient has a due entry.
uint64_t Outbox::DueId(TimePoint now) const {
  // The first entry of each recipient that holds the others back.
  std::map<std::string, bool, std::less<>> seen;
  for (const Entry& e : contents_.entries) {
    if (!HoldsBack(e.state)) continue;
    if (!seen.emplace(RecipientKey(e.number), true).second) continue;
    if (e.state == State::kQueued && e.next_try <= now) return e.id;
  }
  return 0;
}

// Mirrors DueId but returns the earliest due time among the recipients' first queued entries.
TimePoint Outbox::NextDue() const {
  MutexLock lock(mu_);
  TimePoint next = TimePoint::max();
  std::map<std::string, bool, std::less<>> seen;
  for (const Entry& e : contents_.entries) {
    if (!HoldsBack(e.state)) continue;
    if (!seen.emplace(RecipientKey(e.number), true).second) continue;
    if (e.state == State::kQueued) next = std::min(next, e.next_try);
  }
  return next;
}

bool Outbox::SendDue() {
  Entry entry;
  {
    MutexLock write(write_mu_);
    {
      MutexLock lock(mu_);
      const uint64_t id = DueId(clock_->Now());
      if (id == 0) return false;
      Entry* e = Find(id);
      e->state = State::kSending;
      // handed is when the request goes out; Keep later records the message as sent at this time.
      e->since = e->handed = clock_->Now();
      entry = *e;
    }
    // On disk before the request goes out: after a crash it is unconfirmed.
    if (Status s = WriteLocked(); !s.ok()) {
      Log("Error: %s", s.error().message());
      MutexLock lock(mu_);
      if (Entry* e = Find(entry.id)) {
        e->state = State::kQueued;
        // The entry waits kFirstWait without counting an attempt. Returning false makes Run
        // compute that wait instead of looping at once.
        e->next_try = clock_->Now() + kFirstWait;
        e->reason = s.error().message();
      }
      return false;
    }
  }
  Publish({Event::Kind::kChanged, entry, {}, ""});

  // No lock is held while the phone is asked, so Add, Snapshot and the user's keys still work
  // during a slow request. The sending state keeps RetryNow and Remove away from this entry.
  const restsms::SendAttempt attempt = options_.phone->Send(entry.number, entry.text);
  const TimePoint now = clock_->Now();
  {
    MutexLock lock(mu_);
    last_url_ = attempt.url;
  }

  if (attempt.outcome == restsms::SendOutcome::kAccepted) {
    {
      MutexLock write(write_mu_);
      {
        MutexLock lock(mu_);
        std::erase_if(contents_.entries, [&](const Entry& x) { return x.id == entry.id; });
        ++woken_;
      }
      // A failed write is only logged, since the phone has the message. The file still holds the
      // entry as sending, which the next Load turns into unconfirmed.
      if (Status s = WriteLocked(); !s.ok()) Log("Error: %s", s.error().message());
    }
    std::string status = Sprintf("Sent to %s", entry.number);
    if (options_.record_sent) {
      if (Status r = options_.record_sent(entry.number, entry.text, now); !r.ok()) {
        Log("Error: %s", r.error().message());
        status = r.error().message();
      }
    }
    Log("Trace: successful message send to %s", entry.number);
    Publish({Event::Kind::kAccepted, entry, now, std::move(status)});
    return true;
  }

  // A conditional mixing a temporary and an lvalue yields a temporary, whose life the reference
  // extends to the end of the function.
  const std::string& where = attempt.url.empty() ? std::string("its address") : attempt.url;
  std::string status;
  bool rediscover = false;
  {
    MutexLock write(write_mu_);
    {
      MutexLock lock(mu_);
      Entry* e = Find(entry.id);
      if (e == nullptr) return true;  // cannot happen: sending entries stay
      e->since = now;
      e->reason = attempt.reason;
      switch (attempt.outcome) {
        case restsms::SendOutcome::kRefused:
          e->state = State::kFailed;
          status = Sprintf("Not sent to %s: the phone refused it: %s", e->number, attempt.reason);
          break;
        case restsms::SendOutcome::kUnconfirmed:
          e->state = State::kUnconfirmed;
          status = Sprintf(
              "Unconfirmed to %s: the phone at %s took the message but did not answer (%s); "
              "it may have sent it: r sends it again, k keeps it as sent",
              e->number, where, attempt.reason);
          break;
        default:
          // The give-up time counts from written, which RetryNow resets, so an entry written 24 h
          // ago that still misses the phone fails instead of being queued again.
          if (now - e->written >= kGiveUpAfter) {
            e->state = State::kFailed;
            e->reason = "the phone was not reached in 24 hours (" + attempt.reason + ")";
            status = Sprintf("Not sent to %s: %s", e->number, e->reason);
            break;
          }
          ++e->attempts;
          e->state = State::kQueued;
          // After the first miss attempts is 1, giving 10 s; later misses give 20 s, 40 s, and so
          // on, up to 300 s.
          e->next_try = now + WaitAfter(e->attempts);
          rediscover = true;
          status = attempt.url.empty()
                       ? Sprintf("Not sent to %s: %s; next try in %d s", e->number, attempt.reason,
                                 Seconds(e->next_try - now))
                       : Sprintf(
                             "Not sent to %s: cannot reach the phone at %s (%s); next try "
                             "in %d s",
                             e->number, attempt.url, attempt.reason, Seconds(e->next_try - now));
          break;
      }
      entry = *e;
    }
    // On a failed write the memory state stands; the file still holds the entry as sending, which
    // a restart turns into unconfirmed.
    if (Status s = WriteLocked(); !s.ok()) Log("Error: %s", s.error().message());
  }
  Publish({Event::Kind::kChanged, entry, {}, std::move(status)});
  // The phone may have moved: look for it while the entry waits.
  if (rediscover) options_.phone->Rediscover();
  return true;
}

void Outbox::Run() {
  for (;;) {
    // Each send may free the next entry of its recipient, so steps repeat until none is due;
    // stopping_ is checked between steps.
    while (SendDue()) {
      MutexLock lock(mu_);
      if (stopping_) return;
    }
    const TimePoint due = NextDue();
    MutexLock lock(mu_);
    if (stopping_) return;
    const uint64_t seen = woken_;
    // The injected clock may not be the system's: wait by the distance.
    const auto wait = due == TimePoint::max()
                          ? std::chrono::system_clock::duration(std::chrono::hours(1))
                          : due - clock_->Now();
    // A due time already past means an entry became due after SendDue returned false, so the loop
    // tries again at once.
    if (wait <= std::chrono::system_clock::duration::zero()) continue;
    // The wait is at most one hour, and exactly one hour when nothing is queued; after it the due
    // times are computed again.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::min<std::chrono::system_clock::duration>(wait, std::chrono::hours(1));
    while (!stopping_ && woken_ == seen) {
      // A false return from WaitUntil ends the wait, and the outer loop then sends whatever is
      // due.
      if (!wake_.WaitUntil(mu_, deadline)) break;
    }
  }
}

}  // namespace ruvo::outbox
