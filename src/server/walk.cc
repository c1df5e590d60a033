// Streaming reads of the message store: a resumable walk over every record
// and a summary that reads only the ends of each conversation.
#include <functional>
#include <optional>
#include <string>

#include "common/format.h"
#include "server/message_store.h"

namespace ruvo::server {
namespace {

// The first record of `c`'s bucket, past values that do not decode and
// pages that cannot be read; the first such page's error goes to `damage`.
std::optional<MessageRecord> FirstRecord(kvstore::Cursor& c, Status* damage = nullptr) {
  bool more = c.First();
  for (;;) {
    if (!more) {
      if (c.status().ok()) return std::nullopt;
      if (damage != nullptr && damage->ok()) *damage = c.status();
      more = c.SkipDamage();
      continue;
    }
    if (!c.is_bucket()) {
      if (auto m = DecodeMessage(c.value()); m.ok()) return std::move(*m);
    }
    more = c.Next();
  }
}

// The last record of `c`'s bucket that `accept` takes, past values that do
// not decode. A damaged page on the way ends the search (the error goes to
// `damage`).
std::optional<MessageRecord> LastRecord(kvstore::Cursor& c, bool (*accept)(const MessageRecord&),
                                        Status* damage = nullptr) {
  for (bool more = c.Last(); more; more = c.Prev()) {
    if (c.is_bucket()) continue;
    if (auto m = DecodeMessage(c.value()); m.ok() && accept(*m)) return std::move(*m);
  }
  if (damage != nullptr && damage->ok()) *damage = c.status();
  return std::nullopt;
}

// Moves the top-level cursor `top` on after a failed move: reports the
// damaged page and skips it. Returns whether `top` is on a pair again.
bool PassDamagedList(kvstore::Cursor& top, const std::string& after,
                     const std::function<void(const Damage&)>& damaged) {
  while (!top.status().ok()) {
    if (damaged) damaged(Damage{"", after, 0, top.status()});
    if (top.SkipDamage()) return true;
  }
  return false;
}

bool AnyRecord(const MessageRecord&) { return true; }
bool WasReceived(const MessageRecord& m) { return !m.sent; }

}  // namespace

std::string DamageText(const Damage& damage) {
  if (damage.conversation.empty()) {
    std::string text = "conversation list: ";
    text += damage.page.ok() ? std::string("damaged") : damage.page.error().message();
    if (!damage.after.empty()) text += " (after " + damage.after + ")";
    return text;
  }
  std::string text = "conversation " + damage.conversation + ": ";
  if (damage.records > 0) {
    text += Sprintf("%d damaged records skipped", damage.records);
    if (!damage.page.ok()) text += "; ";
  }
  if (!damage.page.ok()) text += damage.page.error().message();
  return text;
}

Status MessageStore::WalkMessages(
    WalkPosition& position, size_t limit, const std::function<bool(std::string_view key)>& want,
    const std::function<void(std::string_view key, const MessageRecord& m)>& visit,
    const std::function<void(const Damage&)>& damaged) {
  if (position.finished) return OkStatus();
  // Hands on what the conversation in `position` met, once, when it is done.
  const auto conversation_done = [&](Status page) {
    if (damaged && (position.damaged > 0 || !page.ok())) {
      damaged(Damage{position.bucket, "", position.damaged, std::move(page)});
    }
    position.damaged = 0;
    position.bucket_done = true;
  };
  return db_->View([&](kvstore::Tx& tx) -> Status {
    size_t visited = 0;
    kvstore::Cursor top = tx.NewCursor();
    bool more = position.bucket.empty() ? top.First() : top.Seek(position.bucket);
    if (!more) more = PassDamagedList(top, position.bucket, damaged);
    if (more && !position.bucket.empty() && top.key() == position.bucket && position.bucket_done) {
      more = top.Next();
    }
    for (;; more = top.Next()) {
      if (!more && !(more = PassDamagedList(top, position.bucket, damaged))) break;
      if (!top.is_bucket()) continue;
      const std::string_view name = top.key();
      if (want && !want(name)) continue;
      if (name != position.bucket) {
        // A new conversation, or the one we were in was deleted meanwhile.
        position.bucket.assign(name);
        position.key.clear();
        position.bucket_done = false;
        position.damaged = 0;
      }
      if (name == kLogBucket) {  // log lines, not records
        position.bucket_done = true;
        continue;
      }
      auto bucket = tx.OpenBucket(name);
      if (!bucket.ok()) {
        if (bucket.error().code() != ErrorCode::kCorrupt) return bucket.error();
        conversation_done(bucket.error());
        continue;
      }
      if (*bucket == nullptr) continue;
      kvstore::Cursor c = (*bucket)->NewCursor();
      bool record = position.key.empty() ? c.First() : c.Seek(position.key);
      if (record && !position.key.empty() && c.key() == position.key) record = c.Next();
      for (; record; record = c.Next()) {
        if (visited == limit) return OkStatus();  // the next call goes on from here
        if (c.is_bucket()) break;
        auto m = DecodeMessage(c.value());
        position.key.assign(c.key());
        if (!m.ok()) {  // a damaged record is skipped, as the conversation read does
          ++position.damaged;
          continue;
        }
        visit(name, *m);
        ++visited;
      }
      conversation_done(c.status());
    }
    position.finished = true;
    return OkStatus();
  });
}

std::vector<ConversationHead> MessageStore::ConversationHeads() {
  ConversationIndex none;
  return ConversationHeads(none);
}

std::vector<ConversationHead> MessageStore::ConversationHeads(ConversationIndex& index,
                                                              std::vector<Damage>* damaged) {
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
  std::string last;
  const auto report = [damaged](Damage d) {
    if (damaged != nullptr) damaged->push_back(std::move(d));
  };
  const Status read = db_->View([&](kvstore::Tx& tx) -> Status {
    if (damaged != nullptr) damaged->clear();
    kvstore::Cursor top = tx.NewCursor();
    for (bool more = top.First();; more = top.Next()) {
      // A damaged page of the list is passed over; the conversations on it
      // drop out of the index like deleted ones.
      if (!more && !(more = PassDamagedList(top, last, report))) break;
      if (!top.is_bucket()) continue;
      const std::string_view name = top.key();
      last.assign(name);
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
      if (!bucket.ok()) {
        if (bucket.error().code() != ErrorCode::kCorrupt) return bucket.error();
        report(Damage{last, "", 0, bucket.error()});
        continue;
      }
      if (*bucket == nullptr) continue;
      kvstore::Cursor c = (*bucket)->NewCursor();
      Status page;
      std::optional<MessageRecord> first = FirstRecord(c, name == kLogBucket ? nullptr : &page);
      if (!page.ok()) report(Damage{last, "", 0, page});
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
    return OkStatus();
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

Result<StoreSummary> MessageStore::Summary(const std::function<void(const Damage&)>& damaged) {
  StoreSummary summary;
  std::vector<Damage> found;
  Status read = db_->View([&](kvstore::Tx& tx) -> Status {
    found.clear();
    const auto report = [&found](Damage d) { found.push_back(std::move(d)); };
    kvstore::Cursor top = tx.NewCursor();
    std::string last;
    for (bool more = top.First();; more = top.Next()) {
      if (!more && !(more = PassDamagedList(top, last, report))) break;
      if (!top.is_bucket() || top.key() == kLogBucket) continue;
      last.assign(top.key());
      auto bucket = tx.OpenBucket(top.key());
      if (!bucket.ok()) {
        if (bucket.error().code() != ErrorCode::kCorrupt) return bucket.error();
        report(Damage{last, "", 0, bucket.error()});
        continue;
      }
      if (*bucket == nullptr) continue;
      kvstore::Cursor c = (*bucket)->NewCursor();
      Status page;
      // Listed only when it holds a record, as the list does.
      if (FirstRecord(c, &page)) {
        ++summary.conversations;
        std::optional<MessageRecord> latest = LastRecord(c, WasReceived, &page);
        if (latest && (!summary.newest_received ||
                       latest->received_stamp > summary.newest_received->received_stamp)) {
          summary.newest_received = std::move(latest);
        }
      }
      if (!page.ok()) report(Damage{last, "", 0, page});
    }
    return OkStatus();
  });
  if (!read.ok()) return read.error();
  if (damaged) {
    for (const Damage& d : found) damaged(d);
  }
  return summary;
}

}  // namespace ruvo::server
