/*
 * Keeps the on-disk search index in step with the message store and scans it. After a file header
 * come append-only segments, each with entries, folded text, originals and a copy of the
 * conversation table. The last segment whose table reads back defines the index, so Load and CutAt
 * drop everything after it. Update picks the conversations to read, IndexConversation appends
 * their records to the pending buffers, and Flush writes those buffers as one segment at end_.
 * Scan and ScanEntries walk the mapped segments through ForEachScanPart, which cuts the file at
 * the first damaged one.
 */
#include "search/index_file.h"

#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/format.h"
#include "common/system_error.h"
#include "search/fold.h"

namespace ruvo::search {
namespace {

// Records read per read-only transaction while indexing: short
// transactions keep the store free to grow its file meanwhile.
constexpr size_t kRecordsPerTransaction = 4096;
// A file holding this many more entries than live ones is rewritten.
constexpr uint64_t kDeadEntriesSlack = 65536;

// Short reads are resumed. End of file before `size` bytes means the file is shorter than its
// headers claim, so it is reported as corrupt rather than as a system error.
Status PreadAll(int fd, char* data, size_t size, uint64_t offset) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SystemError("read search index");
    if (n == 0) return Error("search index: cut short", ErrorCode::kCorrupt);
    data += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return OkStatus();
}

// pwrite may write fewer bytes than asked, so the loop resumes at the advanced offset and retries
// on EINTR.
Status PwriteAll(int fd, std::string_view bytes, uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SystemError("write search index");
    bytes.remove_prefix(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return OkStatus();
}

// A part of the file mapped for reading, unmapped when it goes. Mapping
// (with the pages entered at once) costs less than copying the bytes out of
// the page cache, and what a search holds stays one segment's worth.
class Mapping {
 public:
  Mapping() = default;
  ~Mapping() { Unmap(); }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  Status Map(int fd, uint64_t offset, size_t size) {
    Unmap();
    // mmap rejects a zero length, so an empty part maps nothing.
    if (size == 0) {
      bytes_ = {};
      return OkStatus();
    }
    static const auto kPage = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    // mmap needs a page-aligned offset, so the mapping starts at the page holding `offset` and
    // bytes_ skips the slack. With 4096-byte pages, offset 5000 and size 100 map 904+100=1004
    // bytes from 4096.
    const uint64_t start = offset / kPage * kPage;
    length_ = static_cast<size_t>(offset - start) + size;
    void* p = ::mmap(nullptr, length_, PROT_READ, MAP_SHARED | MAP_POPULATE, fd,
                     static_cast<off_t>(start));
    if (p == MAP_FAILED) return SystemError("map search index");
    base_ = p;
    bytes_ = std::string_view(static_cast<const char*>(p) + (offset - start), size);
    return OkStatus();
  }
  std::string_view bytes() const { return bytes_; }

 private:
  void Unmap() {
    if (base_ != nullptr) ::munmap(base_, length_);
    base_ = nullptr;
  }
  void* base_ = nullptr;
  size_t length_ = 0;
  std::string_view bytes_;
};

}  // namespace

std::string SearchIndexPathFor(const std::string& db_path) { return db_path + ".search"; }

Error Cancelled() { return Error("search cancelled", ErrorCode::kTimeout); }

Result<std::unique_ptr<IndexFile>> IndexFile::Open(const std::string& path,
                                                   const std::stop_token& stop) {
  // The descriptor, and with it the lock, is owned by `file` from here on, so every early return
  // below closes it and releases the lock.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return SystemError("open " + path);
  std::unique_ptr<IndexFile> file(new IndexFile(fd, path));
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Non-blocking tries every 5 ms let the wait honour `stop` and the 10-second limit, which a
  // blocking flock could not.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return SystemError("lock " + path);
    if (stop.stop_requested()) return Cancelled();
    if (std::chrono::steady_clock::now() > give_up) {
      return Error(Sprintf("search index %s is in use", path), ErrorCode::kTimeout);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (Status loaded = file->Load(); !loaded.ok()) return loaded.error();
  return file;
}

Status IndexFile::Reset() {
  // Truncating before the header is written means a crash leaves either an empty file or a bare
  // header; Load starts the first anew and reads the second as an index with no segments.
  if (::ftruncate(fd_.get(), 0) != 0) return SystemError("truncate " + path_);
  if (Status s = PwriteAll(fd_.get(), EncodeFileHeader(), 0); !s.ok()) return s;
  end_ = kFileHeaderSize;
  table_ = IndexTable{};
  segments_.clear();
  total_entries_ = 0;
  pending_.clear();
  pending_text_.clear();
  pending_originals_.clear();
  table_changed_ = false;
  return OkStatus();
}

Status IndexFile::Load() {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return SystemError("stat " + path_);
  const auto size = static_cast<uint64_t>(st.st_size);
  char header[kSegmentHeaderSize];
  if (size < kFileHeaderSize || !PreadAll(fd_.get(), header, kFileHeaderSize, 0).ok() ||
      !FileHeaderValid(std::string_view(header, kFileHeaderSize))) {
    return Reset();
  }
  uint64_t at = kFileHeaderSize;
  // Segments are taken while a whole header, and then the size it declares, fit in the file. The
  // first that does not fit, or whose header fails to decode, ends the walk.
  while (size - at >= kSegmentHeaderSize) {
    if (!PreadAll(fd_.get(), header, kSegmentHeaderSize, at).ok()) break;
    const auto h = DecodeSegmentHeader(std::string_view(header, kSegmentHeaderSize));
    if (!h || size - at < h->size()) break;
    segments_.push_back({at, *h});
    at += h->size();
  }
  end_ = at;
  // The table of the last segment that reads whole stands for everything
  // before it; whatever follows it is cut off.
  while (!segments_.empty()) {
    Result<IndexTable> table = ReadTable(segments_.back());
    if (table.ok()) {
      table_ = std::move(*table);
      break;
    }
    // A segment whose table cannot be read is dropped together with all that follows it, and the
    // one before it is tried.
    end_ = segments_.back().offset;
    segments_.pop_back();
  }
  // Cutting the file at end_ removes the unreadable tail, so the next Flush appends right after
  // the last good segment.
  if (::ftruncate(fd_.get(), static_cast<off_t>(end_)) != 0) {
    return SystemError("truncate " + path_);
  }
  total_entries_ = 0;
  // total_entries_ counts the entries of every segment, including those of conversations since
  // deleted; Update weighs it against the live count.
  for (const Segment& s : segments_) total_entries_ += s.header.entries;
  return OkStatus();
}

Result<IndexTable> IndexFile::ReadTable(const Segment& s) {
  std::string table(s.header.table_bytes, '\0');
  if (Status r = PreadAll(fd_.get(), table.data(), table.size(), s.offset + s.header.table_offset());
      !r.ok()) {
    return r.error();
  }
  return DecodeTable(s.header, table);
}

Result<search::Original> IndexFile::OriginalOf(const IndexHit& hit) {
  const auto damaged = [] { return Error("search index: damaged text", ErrorCode::kCorrupt); };
  // The hit's fields come from the file, so they are checked against the segment's bounds before
  // any read.
  if (hit.segment >= segments_.size() || hit.original_begin > hit.original_end) return damaged();
  const Segment& s = segments_[hit.segment];
  if (hit.original_end > s.header.original_bytes) return damaged();
  std::string text(hit.original_end - hit.original_begin, '\0');
  if (Status r = PreadAll(fd_.get(), text.data(), text.size(),
                          s.offset + s.header.originals_offset() + hit.original_begin);
      !r.ok()) {
    return r.error();
  }
  // The checksum stored by IndexConversation confirms that these bytes are the ones the entry
  // pointed at.
  if (Checksum(text) != hit.original_check) return damaged();
  std::optional<search::Original> original = DecodeOriginal(text);
  if (!original) return damaged();
  return std::move(*original);
}

Status IndexFile::CutAt(size_t segment) {
  // Cutting at 0 leaves no segment whose table could stand for the index, so the index starts
  // anew.
  if (segment == 0) return Reset();
  Result<IndexTable> table = ReadTable(segments_[segment - 1]);
  // When the previous segment's table is unreadable too, the cut moves back one more segment, down
  // to Reset at worst.
  if (!table.ok()) return CutAt(segment - 1);
  table_ = std::move(*table);
  end_ = segments_[segment].offset;
  segments_.resize(segment);
  if (::ftruncate(fd_.get(), static_cast<off_t>(end_)) != 0) {
    return SystemError("truncate " + path_);
  }
  total_entries_ = 0;
  for (const Segment& s : segments_) total_entries_ += s.header.entries;
  return OkStatus();
}

Status IndexFile::Flush() {
  // A changed table with no new entries still makes a segment, so deletions and recorded bucket
  // versions are kept.
  if (pending_.empty() && !table_changed_) return OkStatus();
  const std::string bytes = EncodeSegment(pending_, pending_text_, pending_originals_, table_);
  if (Status w = PwriteAll(fd_.get(), bytes, end_); !w.ok()) return w;
  Segment s;
  s.offset = end_;
  // The encoded segment begins with its header, so decoding it back keeps segments_ in step with
  // what the file now holds.
  s.header = *DecodeSegmentHeader(bytes);
  segments_.push_back(s);
  end_ += bytes.size();
  total_entries_ += pending_.size();
  pending_.clear();
  pending_text_.clear();
  pending_originals_.clear();
  table_changed_ = false;
  return OkStatus();
}

Status IndexFile::Update(server::MessageStore& store, const std::stop_token& stop) {
  uint64_t live = 0;
  for (const auto& [name, c] : table_.conversations) live += c.entries;
  // The file is rewritten when dead entries dominate. With 10 live entries and 70000 in all, 70000
  // > 2*10+65536=65556, so the index is reset and every conversation is indexed again.
  if (total_entries_ > 2 * live + kDeadEntriesSlack) {
    if (Status r = Reset(); !r.ok()) return r;
  }
  // Which conversations need reading: those not indexed yet, those with
  // records after the last one indexed, and those whose last indexed record
  // is no longer what it was (the conversation was deleted and begun
  // again), which are indexed anew.
  std::vector<std::string> to_read;
  std::vector<std::string> gone;
  Status listed = store.db().View([&](kvstore::Tx& tx) -> Status {
    std::map<std::string, bool, std::less<>> present;
    kvstore::Cursor top = tx.NewCursor();
    // A cursor error is passed over when SkipDamage allows it, so one damaged page does not hide
    // the buckets after it.
    for (bool ok = top.First(); ok || (!top.status().ok() && top.SkipDamage()); ok = top.Next()) {
      if (!top.valid() || !top.is_bucket()) continue;
      const std::string name(top.key());
      present[name] = true;
      auto known = table_.conversations.find(name);
      if (known == table_.conversations.end()) {
        to_read.push_back(name);
        continue;
      }
      // A bucket of its own pages gets a new root page with every commit
      // that adds to it, and its sequence only grows: the same pair means
      // the records indexed to the end then are still all there is. This
      // spares reading its pages. (A small bucket kept inside its parent's
      // page has no root page of its own, and is checked below, cheaply.)
      const kvstore::Cursor::BucketVersion version = top.bucket_version();
      if (version.root_page != 0 && version.root_page == known->second.root &&
          version.sequence == known->second.sequence) {
        continue;
      }
      Result<kvstore::Bucket*> bucket = tx.OpenBucket(name);
      if (!bucket.ok()) continue;
      IndexedConversation& c = known->second;
      // With last_seq 0 no record was indexed, so there is nothing to compare.
      bool same = c.last_seq == 0;
      if (!same) {
        auto value = (*bucket)->Get(server::RecordKey(c.last_seq));
        same = value.ok() && value->has_value() && ValueHash(**value) == c.last_hash;
      }
      if (!same) {
        gone.push_back(name);
        to_read.push_back(name);
        continue;
      }
      kvstore::Cursor records = (*bucket)->NewCursor();
      // A record after last_seq means new messages. A cursor error also schedules a read, which
      // tries again.
      if (records.Seek(server::RecordKey(c.last_seq + 1)) || !records.status().ok()) {
        to_read.push_back(name);
      }
    }
    // Conversations in the table that no longer have a bucket were deleted.
    for (const auto& [name, c] : table_.conversations) {
      if (!present.contains(name)) gone.push_back(name);
    }
    return OkStatus();
  });
  if (!listed.ok()) return listed;
  // A conversation both gone and to be read is erased first, so IndexConversation gives it a fresh
  // id and its old entries stop counting as live.
  for (const std::string& name : gone) {
    table_.conversations.erase(name);
    table_changed_ = true;
  }
  for (const std::string& name : to_read) {
    if (Status s = IndexConversation(store, name, stop); !s.ok()) {
      // Work done before a failure or a stop is flushed, so it is kept.
      if (Status f = Flush(); !f.ok()) return f;
      return s;
    }
  }
  return Flush();
}

Status IndexFile::IndexConversation(server::MessageStore& store, const std::string& name,
                                    const std::stop_token& stop) {
  auto [it, added] = table_.conversations.try_emplace(name);
  IndexedConversation& c = it->second;
  if (added) {
    c.id = table_.next_id++;
    table_changed_ = true;
  }
  // Each pass reads at most kRecordsPerTransaction records in its own read transaction and resumes
  // after c.last_seq, checking `stop` between passes.
  for (bool more = true; more;) {
    if (stop.stop_requested()) return Cancelled();
    more = false;
    Status read = store.db().View([&](kvstore::Tx& tx) -> Status {
      Result<kvstore::Bucket*> bucket = tx.OpenBucket(name);
      if (!bucket.ok()) return OkStatus();
      kvstore::Cursor cursor = (*bucket)->NewCursor();
      size_t records = 0;
      for (bool ok = cursor.Seek(server::RecordKey(c.last_seq + 1)); ok; ok = cursor.Next()) {
        if (cursor.is_bucket()) continue;
        const std::optional<uint64_t> seq = server::SequenceOfKey(cursor.key());
        if (!seq || *seq <= c.last_seq) continue;
        // The count is tested before it grows, so records 0 to 4095 are indexed and the 4097th
        // only sets `more`; it is read in the next pass.
        if (records++ == kRecordsPerTransaction) {
          more = true;
          break;
        }
        const std::string_view value = cursor.value();
        // A record that fails to decode adds no entry but still advances last_seq, so it is not
        // read again.
        if (Result<server::MessageRecord> m = server::DecodeMessage(value); m.ok()) {
          AppendFolded(pending_text_, m->text);
          pending_text_.push_back('\n');
          const size_t original_begin = pending_originals_.size();
          AppendOriginal(pending_originals_, m->from, m->text);
          // An entry stores only where its text and original end; its start is the previous
          // entry's end. The '\n' keeps neighbouring texts from running together.
          pending_.push_back(
              {c.id | (m->sent ? kSentBit : 0), static_cast<uint32_t>(pending_text_.size()), *seq,
               m->received_stamp, static_cast<uint32_t>(pending_originals_.size()),
               Checksum(std::string_view(pending_originals_).substr(original_begin))});
          ++c.entries;
        }
        c.last_seq = *seq;
        c.last_hash = ValueHash(value);
        // The bucket version is cleared while reading, so Update's shortcut does not trust it
        // until a pass has reached the bucket's end.
        c.root = 0;
        c.sequence = 0;
        table_changed_ = true;
        // Flushing mid-transaction keeps the pending buffers within the segment limits.
        if (pending_text_.size() >= kSegmentTextLimit || pending_.size() >= kSegmentEntryLimit) {
          // Written with the table as it is now, which covers exactly the
          // entries written so far.
          if (Status f = Flush(); !f.ok()) return f;
        }
      }
      // A damaged page ends what can be read of the conversation for now;
      // the next update tries again from the last record read.
      if (!more && cursor.status().ok() &&
          (c.root != (*bucket)->RootPage() || c.sequence != (*bucket)->Sequence())) {
        // Only a pass that read to the end without error records the version, which lets the next
        // Update skip the bucket unread if it is unchanged.
        c.root = (*bucket)->RootPage();
        c.sequence = (*bucket)->Sequence();
        table_changed_ = true;
      }
      return OkStatus();
    });
    if (!read.ok()) return read;
  }
  return OkStatus();
}

Status IndexFile::ForEachScanPart(
    const std::stop_token& stop,
    const std::function<Status(size_t segment, std::string_view payload)>& visit) {
  for (size_t k = 0; k < segments_.size(); ++k) {
    if (stop.stop_requested()) return Cancelled();
    const Segment& s = segments_[k];
    Mapping mapped;
    // The file holds every segment whole (Load and Flush see to that), and
    // no other writer runs while this one holds the lock.
    if (Status m = mapped.Map(fd_.get(), s.offset + kSegmentHeaderSize, s.header.scan_size());
        !m.ok()) {
      return m;
    }
    // The payload is checked before any visit, so the callback only sees payloads that passed the
    // check.
    if (!ScanPartValid(s.header, mapped.bytes())) {
      if (Status cut = CutAt(k); !cut.ok()) return cut;
      return Error(Sprintf("search index: segment at %d is damaged", s.offset), ErrorCode::kCorrupt);
    }
    if (Status visited = visit(k, mapped.bytes()); !visited.ok()) return visited;
  }
  return OkStatus();
}

Status IndexFile::Scan(const Query& query, const std::function<bool(uint32_t)>& want,
                       const std::stop_token& stop, std::vector<IndexHit>& hits) {
  if (query.empty()) return OkStatus();
  std::map<uint32_t, bool> live;
  // Only ids still in the table are live; entries of erased conversations fail `accept`.
  for (const auto& [name, c] : table_.conversations) live[c.id] = true;
  std::vector<bool> accepted;
  const auto accept = [&](uint32_t id) {
    if (id >= accepted.size()) return false;
    return static_cast<bool>(accepted[id]);
  };
  // Indexed by id and sized next_id+1, so every id handed out so far fits.
  accepted.assign(table_.next_id + 1, false);
  for (const auto& [id, unused] : live) accepted[id] = !want || want(id);

  // memmem on the first term is a cheap prefilter; MatchesFolded then checks the whole query
  // against the entry's own text.
  const std::string& first = query.terms.front();
  return ForEachScanPart(stop, [&](size_t k, std::string_view payload) -> Status {
    const Segment& s = segments_[k];
    const std::string_view text = TextOf(s.header, payload);
    const char* base = text.data();
    size_t at = 0;
    while (at < text.size()) {
      const void* found = ::memmem(base + at, text.size() - at, first.data(), first.size());
      if (found == nullptr) break;
      const size_t pos = static_cast<size_t>(static_cast<const char*>(found) - base);
      // The entry holding `pos`: the first whose end lies beyond it.
      size_t lo = 0;
      size_t hi = s.header.entries;
      // A binary search over text_end: with ends 5, 12, 20 and pos 7, lo lands on entry 1, whose
      // text spans bytes 5 to 12.
      while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (EntryAt(payload, mid).text_end <= pos) {
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      // A match past the last entry's end lies in no entry, so the segment holds no more matches.
      if (lo == s.header.entries) break;
      const Entry e = EntryAt(payload, lo);
      const size_t start = lo == 0 ? 0 : EntryAt(payload, lo - 1).text_end;
      if (e.text_end > text.size() || start > e.text_end) {
        if (Status cut = CutAt(k); !cut.ok()) return cut;
        return Error("search index: damaged entry", ErrorCode::kCorrupt);
      }
      const uint32_t id = e.conversation & ~kSentBit;
      if (accept(id) && MatchesFolded(query, text.substr(start, e.text_end - start))) {
        const uint32_t original_begin = lo == 0 ? 0 : EntryAt(payload, lo - 1).original_end;
        hits.push_back({e.stamp, e.seq, id, (e.conversation & kSentBit) != 0,
                        static_cast<uint32_t>(k), original_begin, e.original_end, e.original_check});
      }
      // Resuming at the entry's end reports each entry at most once, however often the term occurs
      // in it.
      at = e.text_end;
    }
    return OkStatus();
  });
}

Status IndexFile::ScanEntries(const std::function<const Query*(uint32_t)>& query_of,
                              const std::stop_token& stop, std::vector<IndexHit>& hits) {
  // Ids of erased conversations stay null here, so their entries are skipped.
  std::vector<const Query*> queries(table_.next_id + 1, nullptr);
  bool any = false;
  for (const auto& [name, c] : table_.conversations) {
    if (c.id < queries.size()) queries[c.id] = query_of(c.id);
    any = any || queries[c.id] != nullptr;
  }
  if (!any) return OkStatus();
  return ForEachScanPart(stop, [&](size_t k, std::string_view payload) -> Status {
    const Segment& s = segments_[k];
    const std::string_view text = TextOf(s.header, payload);
    // start and original_begin trail the previous entry's ends, which gives each entry's ranges in
    // one linear pass.
    uint32_t start = 0;
    uint32_t original_begin = 0;
    for (size_t i = 0; i < s.header.entries; ++i) {
      const Entry e = EntryAt(payload, i);
      if (e.text_end > text.size() || start > e.text_end || original_begin > e.original_end) {
        if (Status cut = CutAt(k); !cut.ok()) return cut;
        return Error("search index: damaged entry", ErrorCode::kCorrupt);
      }
      const uint32_t id = e.conversation & ~kSentBit;
      const Query* query = id < queries.size() ? queries[id] : nullptr;
      if (query != nullptr &&
          (query->empty() || MatchesFolded(*query, text.substr(start, e.text_end - start)))) {
        hits.push_back({e.stamp, e.seq, id, (e.conversation & kSentBit) != 0,
                        static_cast<uint32_t>(k), original_begin, e.original_end, e.original_check});
      }
      start = e.text_end;
      original_begin = e.original_end;
    }
    return OkStatus();
  });
}

}  // namespace ruvo::search
