// Streaming reads of the message store: a resumable walk over every record
// and a summary that reads only the ends of each conversation.
#include <functional>
#include <optional>
#include <string>

#include "server/server.h"

namespace ruvo::server {
namespace {

// Calls `visit` with the name and the bucket of every top-level bucket, in
// key order (the log bucket too: it holds no records, so the readers below
// pass over it).
Status ForEachBucket(kvstore::Tx& tx,
                     const std::function<void(std::string_view name, kvstore::Bucket& bucket)>& visit) {
  kvstore::Cursor top = tx.NewCursor();
  for (bool more = top.First(); more; more = top.Next()) {
    if (!top.is_bucket()) continue;
    auto bucket = tx.OpenBucket(top.key());
    if (!bucket.ok()) return bucket.error();
    if (*bucket != nullptr) visit(top.key(), **bucket);
  }
  return top.status();
}

// The first record of `c`'s bucket, past values that do not decode.
std::optional<message> FirstRecord(kvstore::Cursor& c) {
  for (bool more = c.First(); more; more = c.Next()) {
    if (c.is_bucket()) continue;
    if (auto m = DecodeMessage(c.value()); m.ok()) return std::move(*m);
  }
  return std::nullopt;
}

// The last record of `c`'s bucket that `accept` takes, past values that do
// not decode.
std::optional<message> LastRecord(kvstore::Cursor& c, bool (*accept)(const message&)) {
  for (bool more = c.Last(); more; more = c.Prev()) {
    if (c.is_bucket()) continue;
    if (auto m = DecodeMessage(c.value()); m.ok() && accept(*m)) return std::move(*m);
  }
  return std::nullopt;
}

bool AnyRecord(const message&) { return true; }
bool WasReceived(const message& m) { return !m.Sent; }

}  // namespace

Status server::WalkMessages(
    WalkPosition& position, size_t limit, const std::function<bool(std::string_view key)>& want,
    const std::function<void(std::string_view key, const message& m)>& visit) {
  if (position.finished) return OkStatus();
  return db_->View([&](kvstore::Tx& tx) -> Status {
    size_t visited = 0;
    kvstore::Cursor top = tx.NewCursor();
    bool more = position.bucket.empty() ? top.First() : top.Seek(position.bucket);
    if (more && !position.bucket.empty() && top.key() == position.bucket &&
        position.bucket_done) {
      more = top.Next();
    }
    for (; more; more = top.Next()) {
      if (!top.is_bucket()) continue;
      const std::string_view name = top.key();
      if (want && !want(name)) continue;
      if (name != position.bucket) {
        // A new conversation, or the one we were in was deleted meanwhile.
        position.bucket.assign(name);
        position.key.clear();
        position.bucket_done = false;
      }
      auto bucket = tx.OpenBucket(name);
      if (!bucket.ok()) return bucket.error();
      if (*bucket == nullptr) continue;
      kvstore::Cursor c = (*bucket)->NewCursor();
      bool record = position.key.empty() ? c.First() : c.Seek(position.key);
      if (record && !position.key.empty() && c.key() == position.key) record = c.Next();
      for (; record; record = c.Next()) {
        if (visited == limit) return OkStatus();  // the next call goes on from here
        if (c.is_bucket()) break;
        auto m = DecodeMessage(c.value());
        position.key.assign(c.key());
        if (!m.ok()) continue;  // a damaged record is skipped, as the conversation read does
        visit(name, *m);
        ++visited;
      }
      if (!c.status().ok()) return c.status();
      position.bucket_done = true;
    }
    if (!top.status().ok()) return top.status();
    position.finished = true;
    return OkStatus();
  });
}

std::vector<ConversationHead> server::ConversationHeads() {
  std::vector<ConversationHead> heads;
  // A failed read keeps what was collected, as GetConversations does.
  (void)db_->View([&](kvstore::Tx& tx) -> Status {
    return ForEachBucket(tx, [&](std::string_view name, kvstore::Bucket& bucket) {
      kvstore::Cursor c = bucket.NewCursor();
      std::optional<message> first = FirstRecord(c);
      if (!first) return;  // the log bucket, or a bucket without records
      ConversationHead head{std::string(name), std::move(first->From), first->ReceivedStamp,
                            bucket.Sequence()};
      if (std::optional<message> last = LastRecord(c, AnyRecord)) head.newest = last->ReceivedStamp;
      heads.push_back(std::move(head));
    });
  });
  return heads;
}

Result<StoreSummary> server::Summary() {
  StoreSummary summary;
  Status read = db_->View([&](kvstore::Tx& tx) -> Status {
    return ForEachBucket(tx, [&](std::string_view, kvstore::Bucket& bucket) {
      kvstore::Cursor c = bucket.NewCursor();
      if (!FirstRecord(c)) return;  // listed only when it holds a record, as the list does
      ++summary.conversations;
      std::optional<message> latest = LastRecord(c, WasReceived);
      if (latest && (!summary.newest_received ||
                     latest->ReceivedStamp > summary.newest_received->ReceivedStamp)) {
        summary.newest_received = std::move(latest);
      }
    });
  });
  if (!read.ok()) return read.error();
  return summary;
}

}  // namespace ruvo::server
