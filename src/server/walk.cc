// Streaming reads of the message store: a resumable walk over every record
// and a summary that reads only the ends of each conversation.
#include <optional>
#include <string>

#include "server/server.h"

namespace ruvo::server {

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
        if (!m.ok()) break;  // as the load does: the first non-record ends the conversation
        visit(name, *m);
        position.key.assign(c.key());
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
    kvstore::Cursor top = tx.NewCursor();
    for (bool more = top.First(); more; more = top.Next()) {
      if (!top.is_bucket()) continue;
      auto bucket = tx.OpenBucket(top.key());
      if (!bucket.ok()) return bucket.error();
      if (*bucket == nullptr) continue;
      kvstore::Cursor c = (*bucket)->NewCursor();
      std::optional<message> first;
      for (bool record = c.First(); record && !first; record = c.Next()) {
        if (c.is_bucket()) continue;
        if (auto m = DecodeMessage(c.value()); m.ok()) first = std::move(*m);
      }
      if (!first) continue;  // the log bucket, or a bucket without records
      ConversationHead head{std::string(top.key()), std::move(first->From), first->ReceivedStamp,
                            (*bucket)->Sequence()};
      for (bool record = c.Last(); record; record = c.Prev()) {
        if (c.is_bucket()) continue;
        if (auto m = DecodeMessage(c.value()); m.ok()) {
          head.newest = m->ReceivedStamp;
          break;
        }
      }
      heads.push_back(std::move(head));
    }
    return top.status();
  });
  return heads;
}

Result<StoreSummary> server::Summary() {
  StoreSummary summary;
  Status read = db_->View([&](kvstore::Tx& tx) -> Status {
    kvstore::Cursor top = tx.NewCursor();
    for (bool more = top.First(); more; more = top.Next()) {
      if (!top.is_bucket()) continue;
      auto bucket = tx.OpenBucket(top.key());
      if (!bucket.ok()) return bucket.error();
      if (*bucket == nullptr) continue;
      kvstore::Cursor c = (*bucket)->NewCursor();
      // Listed only when its first value is a record, as the load does.
      if (!c.First() || c.is_bucket() || !DecodeMessage(c.value()).ok()) continue;
      ++summary.conversations;
      // The latest arrival of the conversation that was received.
      for (bool record = c.Last(); record; record = c.Prev()) {
        if (c.is_bucket()) continue;
        auto m = DecodeMessage(c.value());
        if (!m.ok() || m->Sent) continue;
        if (!summary.newest_received ||
            m->ReceivedStamp > summary.newest_received->ReceivedStamp) {
          summary.newest_received = std::move(*m);
        }
        break;
      }
    }
    return top.status();
  });
  if (!read.ok()) return read.error();
  return summary;
}

}  // namespace ruvo::server
