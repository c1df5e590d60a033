// The byte layout of the search index file ("<database>.search"), kept
// beside the database: the folded text of every stored message, so that a
// search reads a few tens of bytes per message instead of the records.
//
//   file header, 16 bytes:
//     0  magic "RUVOSRCH"
//     8  u32 version (kIndexVersion)
//    12  u32 checksum of bytes 0..11
//   then segments, one after another to the end of the file:
//     segment header, 32 bytes:
//       0  u32 kSegmentMagic
//       4  u32 entry count N
//       8  u32 text bytes T
//      12  u32 table bytes B
//      16  u32 original text bytes O
//      20  u32 checksum of the entries and the text area (what a search reads)
//      24  u32 checksum of the table
//      28  u32 checksum of header bytes 0..27
//     entries, N * 32 bytes, in the order they were added:
//       0  u32 conversation id (see the table); bit 31 set for a sent message
//       4  u32 end of its folded text in the text area (exclusive; its
//          start is the previous entry's end, 0 for the first)
//       8  u64 the record's sequence number in its conversation's bucket
//      16  i64 the record's received stamp (milliseconds)
//      24  u32 end of its original in the originals area (exclusive)
//      28  u32 checksum of that original
//     text area, T bytes: each entry's folded text followed by one "\n"
//       (folded text holds no line breaks, so no term can match across
//       two entries)
//     table, B bytes: the index as of the end of this segment:
//       u32 next id to give, u32 count M, then M conversations:
//         u32 id, u64 sequence of the last record indexed (0: none),
//         u64 hash of that record's stored value, u64 entries it has,
//         u64 root page and u64 sequence of the bucket when it was last
//         indexed to its end (0 and 0: not known),
//         u32 name length L, L bytes of the bucket name
//     originals, O bytes: each entry's number and text as stored, which a
//       search prints without reading the database's pages: u32 number
//       length L, L bytes of the record's number, then the text
//
// All integers little-endian; every checksum is the low 32 bits of XXH3-64
// (fast enough that checking what a search reads costs little beside
// reading it). A segment is only ever appended whole, and
// the last segment's table tells what every entry before it stands for, so
// a file cut short (a crash while appending) or a damaged segment loses
// only what follows the last good segment: the index is cut there and
// brought up to date from the database again. Entries of a conversation
// whose id is no longer in the table (the conversation was deleted, or
// changed in a way an append cannot explain) are dead and never reported.
//
// Pure functions; no I/O.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace ruvo::search {

inline constexpr std::string_view kIndexMagic = "RUVOSRCH";
// Version 2 keeps the record's number beside its text; an index of another
// version is started anew.
inline constexpr uint32_t kIndexVersion = 2;
inline constexpr size_t kFileHeaderSize = 16;
inline constexpr uint32_t kSegmentMagic = 0x31474553;  // "SEG1"
inline constexpr size_t kSegmentHeaderSize = 32;
inline constexpr size_t kEntrySize = 32;
inline constexpr uint32_t kSentBit = uint32_t{1} << 31;

// A segment is closed when its text or its entries reach these, so that
// one segment (read whole while searching) stays a few MiB.
inline constexpr size_t kSegmentTextLimit = size_t{4} << 20;
inline constexpr size_t kSegmentEntryLimit = 65536;

struct IndexedConversation {
  uint32_t id = 0;
  uint64_t last_seq = 0;
  uint64_t last_hash = 0;
  uint64_t entries = 0;
  uint64_t root = 0;
  uint64_t sequence = 0;
  bool operator==(const IndexedConversation&) const = default;
};

// Bucket name -> what of it is indexed.
struct IndexTable {
  uint32_t next_id = 1;
  std::map<std::string, IndexedConversation, std::less<>> conversations;
  bool operator==(const IndexTable&) const = default;
};

struct Entry {
  uint32_t conversation = 0;  // with kSentBit
  uint32_t text_end = 0;
  uint64_t seq = 0;
  int64_t stamp = 0;
  uint32_t original_end = 0;
  uint32_t original_check = 0;
};

struct SegmentHeader {
  uint32_t entries = 0;
  uint32_t text_bytes = 0;
  uint32_t table_bytes = 0;
  uint32_t original_bytes = 0;
  uint32_t scan_check = 0;
  uint32_t table_check = 0;
  // The entries and the text area.
  uint64_t scan_size() const { return uint64_t{entries} * kEntrySize + text_bytes; }
  uint64_t size() const { return kSegmentHeaderSize + scan_size() + table_bytes + original_bytes; }
  uint64_t table_offset() const { return kSegmentHeaderSize + scan_size(); }
  uint64_t originals_offset() const { return table_offset() + table_bytes; }
};

std::string EncodeFileHeader();
bool FileHeaderValid(std::string_view bytes);

// The whole segment.
std::string EncodeSegment(const std::vector<Entry>& entries, std::string_view text,
                          std::string_view originals, const IndexTable& table);
// The header; nullopt when it is not one (magic or its own checksum wrong).
std::optional<SegmentHeader> DecodeSegmentHeader(std::string_view bytes);
// Whether the entries and text area (header.scan_size() bytes) are intact.
bool ScanPartValid(const SegmentHeader& header, std::string_view scan);
// The entry `i` and the text area of an intact scan part.
Entry EntryAt(std::string_view scan, size_t i);
std::string_view TextOf(const SegmentHeader& header, std::string_view scan);
// The table's bytes (header.table_bytes of them), checked.
Result<IndexTable> DecodeTable(const SegmentHeader& header, std::string_view table);

// The checksum of the file's parts.
uint32_t Checksum(std::string_view bytes);

// An entry's original: the record's number and its text as stored.
void AppendOriginal(std::string& out, std::string_view number, std::string_view text);
struct Original {
  std::string number;
  std::string text;
};
// nullopt when `bytes` is not one.
std::optional<Original> DecodeOriginal(std::string_view bytes);

// The hash that identifies a stored value (to tell whether the record the
// index saw last is still the one in the bucket).
uint64_t ValueHash(std::string_view value);

}  // namespace ruvo::search
