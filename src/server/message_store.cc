#include "server/message_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "common/file.h"
#include "common/format.h"
#include "logfilter/log.h"

namespace ruvo::server {

namespace {

// Makes sure the directory that will hold the database exists.
Status PrepareDirectory(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    const int err = errno;
    if (err != ENOENT) return FileError("stat", dir, err);
    // Only the last level: a missing parent is the user's mistake to see.
    if (::mkdir(dir.c_str(), 0700) != 0) return FileError("mkdir", dir);
    return OkStatus();
  }
  if (!S_ISDIR(st.st_mode)) return Error(Sprintf("%s must be a directory", dir));
  return OkStatus();
}

// The encoder writes "sent" last, so the end of a value tells whether it is
// a record in the stored form.
constexpr std::string_view kReceivedEnd = ",\"sent\":false}";
constexpr std::string_view kSentEnd = ",\"sent\":true}";

// True when one of the newest kRepeatWindow records of `bucket` is a received
// record with the stored form `stored`. Values this program did not write in
// that form are decoded and re-encoded first; values that do not decode (log
// lines in the log bucket, damaged records) match nothing. A walk the engine
// cannot finish finds nothing: storing a message twice is better than losing
// it.
bool HoldsRecentCopy(kvstore::Bucket& bucket, std::string_view stored) {
  kvstore::Cursor c = bucket.NewCursor();
  int seen = 0;
  for (bool more = c.Last(); more && seen < kRepeatWindow; more = c.Prev(), ++seen) {
    if (c.is_bucket()) continue;
    const std::string_view value = c.value();
    if (value == stored) return true;
    if (value.ends_with(kReceivedEnd) || value.ends_with(kSentEnd)) continue;  // another record
    auto other = DecodeMessage(value);
    if (!other.ok() || other->sent) continue;
    if (EncodeMessage({other->from, other->text, 0, other->received_stamp, "", false}) == stored) {
      return true;
    }
  }
  return false;
}

// Appends the record (sent, from, text, at) to the conversation of
// NormalizeNumber(from) in one read-write transaction. With `repeat` given,
// a record already among the newest ones is not appended and *repeat is set
// instead.
Status AppendRecord(kvstore::DB& db, bool sent, std::string_view from, std::string_view text,
                    Time at, bool* repeat) {
  MessageRecord m;
  m.from = std::string(from);
  m.text = std::string(text);
  m.received_stamp = MillisFromTime(at);
  m.sent = sent;
  const std::string value = EncodeMessage(m);
  const std::string name = NormalizeNumber(from);
  auto tx = db.Begin(true);
  if (!tx.ok()) return tx.error();
  // Any return before the commit rolls the transaction back.
  auto bucket = (*tx)->CreateBucketIfNotExists(name);
  if (!bucket.ok()) return bucket.error();
  if (repeat != nullptr && HoldsRecentCopy(**bucket, value)) {
    *repeat = true;
    return (*tx)->Rollback();  // nothing to write, so no commit to sync
  }
  auto seq = (*bucket)->NextSequence();
  if (!seq.ok()) return seq.error();
  if (Status put = (*bucket)->Put(RecordKey(*seq), value); !put.ok()) return put;
  return (*tx)->Commit();
}

}  // namespace

Result<std::unique_ptr<MessageStore>> OpenMessageStore(const std::string& path) {
  return OpenMessageStore(path, {});
}

Result<std::unique_ptr<MessageStore>> OpenMessageStore(const std::string& path,
                                                       kvstore::FileOpener open_file) {
  if (Status dir = PrepareDirectory(DirName(path)); !dir.ok()) return dir.error();
  kvstore::Options options;
  // Owner read, write and execute: the mode the file has always been created with.
  options.mode = 0700;
  options.timeout = kLockTimeout;
  options.open_file = std::move(open_file);
  auto db = kvstore::DB::Open(path, options);
  if (!db.ok()) return db.error();
  return std::make_unique<MessageStore>(std::move(*db));
}

Result<std::unique_ptr<MessageStore>> OpenMessageStoreReadOnly(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::unique_ptr<MessageStore>();
    return FileError("stat", path);
  }
  if (S_ISREG(st.st_mode) && st.st_size == 0) return std::unique_ptr<MessageStore>();
  kvstore::Options options;
  options.timeout = kLockTimeout;
  options.read_only = true;
  auto db = kvstore::DB::Open(path, options);
  if (!db.ok()) return db.error();
  return std::make_unique<MessageStore>(std::move(*db));
}

Result<Received> MessageStore::ProcessRaw(std::string_view raw) {
  auto decoded = DecodePush(raw);
  if (!decoded.ok()) return decoded.error();
  MessageRecord& m = *decoded;
  const Time at = TimeFromMillis(m.received_stamp);
  bool repeat = false;
  if (Status stored = AppendRecord(*db_, false, m.from, m.text, at, &repeat); !stored.ok()) {
    return stored.error();
  }
  return Received{std::move(m.from), std::move(m.text), at, repeat};
}

Status MessageStore::RecordMessage(bool sent, std::string_view from, std::string_view text,
                                   Time at) {
  return AppendRecord(*db_, sent, from, text, at, nullptr);
}

Status MessageStore::RecordMessages(std::span<const MessageRecord> records) {
  return db_->Update([&](kvstore::Tx& tx) -> Status {
    std::string name;
    kvstore::Bucket* bucket = nullptr;  // the one `name` names
    for (const MessageRecord& m : records) {
      if (bucket == nullptr || NormalizeNumber(m.from) != name) {
        name = NormalizeNumber(m.from);
        auto created = tx.CreateBucketIfNotExists(name);
        if (!created.ok()) return created.error();
        bucket = *created;
      }
      auto seq = bucket->NextSequence();
      if (!seq.ok()) return seq.error();
      if (Status put = bucket->Put(RecordKey(*seq), EncodeMessage(m)); !put.ok()) return put;
    }
    return OkStatus();
  });
}

std::vector<std::string> MessageStore::GetConversations() {
  std::vector<std::string> names;
  // A failed read keeps what was collected; the log says what cut it short.
  Status listed = db_->View([&](kvstore::Tx& tx) -> Status {
    return tx.ForEach([&](std::string_view key, std::optional<std::string_view> value) -> Status {
      if (!value.has_value()) names.emplace_back(key);  // only buckets live here
      return OkStatus();
    });
  });
  if (!listed.ok()) logfilter::Log("Error: list conversations: %s", listed.error().message());
  return names;
}

ConversationRead MessageStore::ReadConversation(std::string_view key) {
  return ReadConversation(key, UINT64_MAX);
}

ConversationRead MessageStore::ReadConversation(std::string_view key, uint64_t up_to) {
  const std::string last = RecordKey(up_to);
  ConversationRead read;
  std::vector<MessageRecord>& records = read.records;
  Status viewed = db_->View([&](kvstore::Tx& tx) -> Status {
    auto bucket = tx.OpenBucket(key);
    if (!bucket.ok()) return bucket.error();
    if (*bucket == nullptr) return OkStatus();
    // Records are only ever added, so the sequence bounds their number; the
    // cap keeps a bucket of other values from reserving much.
    records.reserve(std::min<uint64_t>((*bucket)->Sequence(), 1 << 16));
    kvstore::Cursor c = (*bucket)->NewCursor();
    for (bool more = c.First(); more && c.key() <= last; more = c.Next()) {
      auto m =
          c.is_bucket() ? Result<MessageRecord>(Error("not a record")) : DecodeMessage(c.value());
      if (!m.ok()) {
        // One damaged record must not hide the ones after it.
        ++read.damaged;
        continue;
      }
      records.push_back(std::move(*m));
    }
    read.walk = c.status();
    return OkStatus();
  });
  // A bucket that cannot be opened (a damaged page) ends the read as early
  // as a damaged page inside it does.
  if (!viewed.ok()) read.walk = viewed;
  // Stable, so that records stamped in the same millisecond stay in the
  // order they were stored.
  std::stable_sort(records.begin(), records.end(),
                   [](const MessageRecord& a, const MessageRecord& b) {
                     return a.received_stamp < b.received_stamp;
                   });
  return read;
}

Status MessageStore::Delete(std::string_view number) {
  const std::string name = NormalizeNumber(number);
  return db_->Update([&](kvstore::Tx& tx) -> Status { return tx.DeleteBucket(name); });
}

Status MessageStore::Close() { return db_->Close(); }

}  // namespace ruvo::server
