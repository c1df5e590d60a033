// Streaming reads of the message store: a resumable walk over every record
// and a summary that reads only the ends of each conversation.
#include <functional>
#include <optional>
#include <string>

#include "server/message_store.h"

namespace ruvo::server {
namespace {

// Calls `visit` with the name and the bucket of every top-level bucket, in
// key order (the log bucket too: it holds no records, so the readers below
// pass over it).
Status ForEachBucket(
    kvstore::Tx& tx,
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
std::optional<MessageRecord> FirstRecord(kvstore::Cursor& c) {
  for (bool more = c.First(); more; more = c.Next()) {
    if (c.is_bucket()) continue;
    if (auto m = DecodeMessage(c.value()); m.ok()) return std::move(*m);
  }
  return std::nullopt;
}

// The last record of `c`'s bucket that `accept` takes, past values that do
// not decode.
std::optional<MessageRecord> LastRecord(kvstore::Cursor& c, bool (*accept)(const MessageRecord&)) {
  for (bool more = c.Last(); more; more = c.Prev()) {
    if (c.is_bucket()) continue;
    if (auto m = DecodeMessage(c.value()); m.ok() && accept(*m)) return std::move(*m);
  }
  return std::nullopt;
}

bool AnyRecord(const MessageRecord&) { return true; }
bool WasReceived(const MessageRecord& m) { return !m.sent; }

}  // namespace

Status MessageStore::WalkMessages(
    WalkPosition& position, size_t limit, const std::function<bool(std::string_view key)>& want,
    const std::function<void(std::string_view key, const MessageRecord& m)>& visit) {
  if (position.finished) return OkStatus();
  return db_->View([&](kvstore::Tx& tx) -> Status {
    size_t visited = 0;
    kvstore::Cursor top = tx.NewCursor();
    bool more = position.bucket.empty() ? top.First() : top.Seek(position.bucket);
    if (more && !position.bucket.empty() && top.key() == position.bucket && position.bucket_done) {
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

std::vector<ConversationHead> MessageStore::ConversationHeads() {
  ConversationIndex none;
  return ConversationHeads(none);
}

std::vector<ConversationHead> MessageStore::ConversationHeads(ConversationIndex& index) {
  std::vector<ConversationHead> heads;
  auto& known = index.conversations;
  // The index and the top level are both in byte order of the keys, so one
  // pass over both pairs them and finds the entries of conversations that
  // are gone.
  auto entry = known.begin();
  const auto drop_until = [&](std::string_view name) {
    while (entry != known.end() && entry->first < name) {
      entry = known.erase(entry);
      index.changed = true;
    }
  };
  // A failed read keeps what was collected, as GetConversations does.
  const Status read = db_->View([&](kvstore::Tx& tx) -> Status {
    kvstore::Cursor top = tx.NewCursor();
    for (bool more = top.First(); more; more = top.Next()) {
      if (!top.is_bucket()) continue;
      const std::string_view name = top.key();
      drop_until(name);
      const bool indexed = entry != known.end() && entry->first == name;
      // The version comes from the top level's own page: an unchanged
      // conversation's pages are not touched at all.
      const kvstore::Cursor::BucketVersion version = top.bucket_version();
      if (indexed && version.root_page != 0 && entry->second.root == version.root_page &&
          entry->second.sequence == version.sequence) {
        heads.push_back(
            {std::string(name), entry->second.from, entry->second.newest, version.sequence});
        ++entry;
        continue;
      }
      auto bucket = tx.OpenBucket(name);
      if (!bucket.ok()) return bucket.error();
      if (*bucket == nullptr) continue;
      kvstore::Cursor c = (*bucket)->NewCursor();
      std::optional<MessageRecord> first = FirstRecord(c);
      if (!first) {  // the log bucket, or a bucket without records
        if (indexed) {
          entry = known.erase(entry);
          index.changed = true;
        }
        continue;
      }
      ConversationHead head{std::string(name), std::move(first->from), first->received_stamp,
                            (*bucket)->Sequence()};
      if (std::optional<MessageRecord> last = LastRecord(c, AnyRecord))
        head.newest = last->received_stamp;
      // An inline bucket (root 0) is read again every time, from the top
      // level's own pages; its entry is kept for RememberedHeads.
      const uint64_t root = (*bucket)->RootPage();
      if (!indexed) entry = known.emplace_hint(entry, std::string(name), ConversationShape{});
      ConversationShape& shape = entry->second;
      if (shape.root != root || shape.sequence != head.sequence || shape.from != head.from ||
          shape.newest != head.newest) {
        shape.root = root;
        shape.sequence = head.sequence;
        shape.from = head.from;
        shape.newest = head.newest;
        index.changed = true;
      }
      ++entry;
      heads.push_back(std::move(head));
    }
    return top.status();
  });
  if (read.ok()) {
    if (entry != known.end()) {
      known.erase(entry, known.end());
      index.changed = true;
    }
    if (!index.complete) {
      index.complete = true;
      index.changed = true;
    }
  }
  return heads;
}

namespace {

// Walks the records of `bucket` from where `shape`'s last walk ended (or
// from the start when that walk found no layout, or what it saw has
// changed), extending the layout or clearing rows_by_key at the first
// record that breaks it.
void WalkRows(kvstore::Bucket& bucket, ConversationShape& shape) {
  kvstore::Cursor c = bucket.NewCursor();
  bool more = false;
  if (shape.rows_by_key && shape.count > 0) {
    // Records are only ever added after the last one, so the layout still
    // holds when its first and last records are where they were.
    const std::string last = RecordKey(shape.first + shape.count - 1);
    bool same = c.First() && c.key() == RecordKey(shape.first) && c.Seek(last) && c.key() == last &&
                !c.is_bucket();
    if (same) {
      Result<MessageRecord> m = DecodeMessage(c.value());
      same = m.ok() && m->received_stamp == shape.last_stamp;
    }
    if (same) more = c.Next();
    else shape.count = 0;
  }
  if (!shape.rows_by_key || shape.count == 0) {
    shape.rows_by_key = true;
    shape.count = 0;
    more = c.First();
  }
  for (; more; more = c.Next()) {
    const std::optional<uint64_t> seq = SequenceOfKey(c.key());
    if (c.is_bucket() || !seq || (shape.count > 0 && *seq != shape.first + shape.count)) {
      shape.rows_by_key = false;
      return;
    }
    Result<MessageRecord> m = DecodeMessage(c.value());
    if (!m.ok() || (shape.count > 0 && m->received_stamp < shape.last_stamp)) {
      shape.rows_by_key = false;
      return;
    }
    if (shape.count == 0) shape.first = *seq;
    ++shape.count;
    shape.last_stamp = m->received_stamp;
  }
  if (!c.status().ok()) shape.rows_by_key = false;  // a damaged page
}

}  // namespace

ConversationShape MessageStore::RowLayout(std::string_view key, ConversationIndex& index) {
  ConversationShape out;
  // A failed read leaves rows_by_key false: the caller then reads the
  // conversation whole, which reports the failure.
  (void)db_->View([&](kvstore::Tx& tx) -> Status {
    auto bucket = tx.OpenBucket(key);
    if (!bucket.ok() || *bucket == nullptr) return OkStatus();
    const uint64_t root = (*bucket)->RootPage();
    const uint64_t sequence = (*bucket)->Sequence();
    if (root == 0) {
      // Inline: its few records are walked each time rather than kept.
      WalkRows(**bucket, out);
      return OkStatus();
    }
    ConversationShape& shape = index.conversations[std::string(key)];
    if (shape.rows_root != root || shape.rows_sequence != sequence) {
      WalkRows(**bucket, shape);
      shape.rows_root = root;
      shape.rows_sequence = sequence;
      index.changed = true;
    }
    out = shape;
    return OkStatus();
  });
  return out;
}

ConversationRead MessageStore::ReadRows(std::string_view key, uint64_t first, size_t count) {
  ConversationRead read;
  const Status viewed = db_->View([&](kvstore::Tx& tx) -> Status {
    auto bucket = tx.OpenBucket(key);
    if (!bucket.ok()) return bucket.error();
    if (*bucket == nullptr) return OkStatus();
    read.records.reserve(count);
    kvstore::Cursor c = (*bucket)->NewCursor();
    for (bool more = c.Seek(RecordKey(first)); more && read.records.size() < count;
         more = c.Next()) {
      if (c.is_bucket() || c.key() != RecordKey(first + read.records.size())) break;
      Result<MessageRecord> m = DecodeMessage(c.value());
      if (!m.ok()) {
        ++read.damaged;
        break;
      }
      read.records.push_back(std::move(*m));
    }
    read.walk = c.status();
    return OkStatus();
  });
  if (!viewed.ok()) read.walk = viewed;
  return read;
}

Result<StoreSummary> MessageStore::Summary() {
  StoreSummary summary;
  Status read = db_->View([&](kvstore::Tx& tx) -> Status {
    return ForEachBucket(tx, [&](std::string_view, kvstore::Bucket& bucket) {
      kvstore::Cursor c = bucket.NewCursor();
      if (!FirstRecord(c)) return;  // listed only when it holds a record, as the list does
      ++summary.conversations;
      std::optional<MessageRecord> latest = LastRecord(c, WasReceived);
      if (latest && (!summary.newest_received ||
                     latest->received_stamp > summary.newest_received->received_stamp)) {
        summary.newest_received = std::move(latest);
      }
    });
  });
  if (!read.ok()) return read.error();
  return summary;
}

}  // namespace ruvo::server
