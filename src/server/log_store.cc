// The log store: the methods of MessageStore that keep the newest log lines in
// the "LOG" bucket.
#include <optional>

#include "server/message_store.h"

namespace ruvo::server {

namespace {

// The sequence number in an 8-byte record key; nullopt for any other key,
// which the log store never writes and leaves alone.
std::optional<uint64_t> KeySequence(std::string_view key) {
  if (key.size() != 8) return std::nullopt;
  uint64_t seq = 0;
  for (char c : key) seq = (seq << 8) | static_cast<unsigned char>(c);
  return seq;
}

// Deletes, from the cursor's position on, every line that has fallen out of
// the window ending at n (n - k > kLogRetention in unsigned 64-bit
// arithmetic), and stops at the first line still inside it.
void DeleteFallenOut(kvstore::Cursor& c, uint64_t n) {
  while (c.valid()) {
    const std::optional<uint64_t> k = KeySequence(c.key());
    if (!k.has_value() || c.is_bucket()) {
      c.Next();
      continue;
    }
    if (n - *k <= kLogRetention) return;
    // The line is already in the transaction; a failed prune only keeps an
    // old line for one more write.
    if (!c.Delete().ok()) return;
    c.Next();
  }
}

// Removes the lines that fell out of the window when line n was put, without
// walking the lines that stay. The lines that n - k > kLogRetention selects
// (k and n unsigned) are those below n - kLogRetention and those above n;
// in key order they sit before the window and after n, so a walk from the
// first key that stops at the window, and one from n + 1, find them all.
void PruneLog(kvstore::Bucket& log, uint64_t n) {
  kvstore::Cursor low = log.NewCursor();
  low.First();
  DeleteFallenOut(low, n);
  if (n == UINT64_MAX) return;  // nothing sorts after n
  kvstore::Cursor high = log.NewCursor();
  high.Seek(RecordKey(n + 1));
  DeleteFallenOut(high, n);
}

}  // namespace

Result<size_t> MessageStore::Write(std::string_view line) {
  Status status = db_->Update([&](kvstore::Tx& tx) -> Status {
    auto log = tx.CreateBucketIfNotExists(kLogBucket);
    if (!log.ok()) return log.error();
    auto n = (*log)->NextSequence();
    if (!n.ok()) return n.error();
    if (Status put = (*log)->Put(RecordKey(*n), line); !put.ok()) return put;
    PruneLog(**log, *n);
    return OkStatus();
  });
  if (!status.ok()) return status.error();
  return line.size();
}

Status MessageStore::WriteBatch(std::span<const std::string> lines) {
  if (lines.empty()) return OkStatus();
  return db_->Update([&](kvstore::Tx& tx) -> Status {
    auto log = tx.CreateBucketIfNotExists(kLogBucket);
    if (!log.ok()) return log.error();
    uint64_t n = 0;
    for (const std::string& line : lines) {
      auto drawn = (*log)->NextSequence();
      if (!drawn.ok()) return drawn.error();
      n = *drawn;
      if (Status put = (*log)->Put(RecordKey(n), line); !put.ok()) return put;
    }
    // What the window ending at the last line drops is exactly what a prune
    // after each line would have dropped.
    PruneLog(**log, n);
    return OkStatus();
  });
}

std::vector<std::string> MessageStore::LogMessages() {
  std::vector<std::string> lines;
  (void)db_->View([&](kvstore::Tx& tx) -> Status {
    auto log = tx.OpenBucket(kLogBucket);
    if (!log.ok() || *log == nullptr) return OkStatus();
    kvstore::Cursor c = (*log)->NewCursor();
    for (bool more = c.First(); more; more = c.Next()) {
      if (!c.is_bucket()) lines.emplace_back(c.value());
    }
    return OkStatus();
  });
  return lines;
}

Status MessageStore::ClearLogs() {
  return db_->Update([&](kvstore::Tx& tx) -> Status {
    auto log = tx.CreateBucketIfNotExists(kLogBucket);
    if (!log.ok()) return log.error();
    kvstore::Cursor c = (*log)->NewCursor();
    for (bool more = c.First(); more;) {
      if (c.is_bucket()) {
        more = c.Next();
        continue;
      }
      // A failed delete is not the caller's concern: the commit decides.
      if (!c.Delete().ok()) break;
      more = c.Next();
    }
    return OkStatus();
  });
}

}  // namespace ruvo::server
