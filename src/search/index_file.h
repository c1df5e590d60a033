// The search index file of one database, open and locked (see
// index_format.h for its bytes).
//
// The index is a cache that is never trusted blindly: Update compares each
// conversation it holds with its bucket in the database (the record it saw
// last must still be there, unchanged) and brings it up to date, so records
// added since (by this process or another), deleted conversations and a
// database replaced or rewritten behind its back are all seen before a
// search reads it. A file cut short or damaged loses the segments from the
// damage on, which Update then indexes again.
//
// Thread safety: an IndexFile is used by one thread at a time. Between
// processes (and between IndexFiles of one process) the file is guarded by
// an exclusive flock held from Open until the IndexFile is destroyed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/fd.h"
#include "search/index_format.h"
#include "search/query.h"
#include "search/search.h"
#include "server/message_store.h"

namespace ruvo::search {

// "<db_path>.search".
std::string SearchIndexPathFor(const std::string& db_path);

// One entry that matched.
struct IndexHit {
  int64_t stamp = 0;
  uint64_t seq = 0;
  uint32_t conversation = 0;
  bool sent = false;
  // Where its text as stored lies: the segment, the range in the segment's
  // originals, and the text's checksum.
  uint32_t segment = 0;
  uint32_t original_begin = 0;
  uint32_t original_end = 0;
  uint32_t original_check = 0;
};

class IndexFile {
 public:
  // Opens (creating it, mode 0600) and locks the index at `path`, waiting
  // while another holds it until `stop` is requested (Cancelled()) or 10
  // seconds have passed ("search index PATH is in use"). A file that is not
  // an index is started anew.
  static Result<std::unique_ptr<IndexFile>> Open(const std::string& path,
                                                 const std::stop_token& stop);

  // Brings the index up to date with the database. Progress made before a
  // stop is kept (Cancelled() is returned).
  Status Update(server::MessageStore& store, const std::stop_token& stop);

  // Appends to `hits` the live entries whose conversation `want` accepts
  // (all when it is empty) and whose text matches `query`, in file order.
  // A damaged segment fails with ErrorCode::kCorrupt after cutting the
  // index before it (Update then indexes that part again).
  Status Scan(const Query& query, const std::function<bool(uint32_t)>& want,
              const std::stop_token& stop, std::vector<IndexHit>& hits);

  // Appends to `hits` the live entries of each conversation for which
  // `query_of` gives a query, whose text matches it (every entry when it is
  // empty), in file order: a walk over every entry, for the conversations
  // found by their names rather than their texts.
  Status ScanEntries(const std::function<const Query*(uint32_t)>& query_of,
                     const std::stop_token& stop, std::vector<IndexHit>& hits);

  // The number and text of a hit as stored, read from the index;
  // ErrorCode::kCorrupt when they do not read back as they were written.
  Result<search::Original> OriginalOf(const IndexHit& hit);

  // Starts the index anew, empty.
  Status Reset();

  const IndexTable& table() const { return table_; }
  size_t segments() const { return segments_.size(); }

 private:
  struct Segment {
    uint64_t offset = 0;
    SegmentHeader header;
  };
  IndexFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Status Load();
  Status CutAt(size_t segment);
  // Maps each segment's scanned part in turn, checks it (a damaged one is
  // cut off, with an error) and hands it to `visit`; stops at the first
  // error `visit` returns, and when `stop` is requested.
  Status ForEachScanPart(
      const std::stop_token& stop,
      const std::function<Status(size_t segment, std::string_view payload)>& visit);
  Result<IndexTable> ReadTable(const Segment& s);
  Status Flush();
  Status IndexConversation(server::MessageStore& store, const std::string& name,
                           const std::stop_token& stop);

  UniqueFd fd_;
  std::string path_;
  IndexTable table_;
  std::vector<Segment> segments_;
  uint64_t end_ = 0;
  uint64_t total_entries_ = 0;
  // Entries not yet written, and their text.
  std::vector<Entry> pending_;
  std::string pending_text_;
  std::string pending_originals_;
  bool table_changed_ = false;
};

}  // namespace ruvo::search
