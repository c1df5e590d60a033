/*
 * Encodes and decodes the bytes of the search index: the file header, whole segments (entries,
 * text area, conversation table, originals) and single originals. Put and Get copy fixed-width
 * integers into and out of strings byte for byte, and every part read back is guarded by Checksum,
 * the low 32 bits of XXH3-64. A reader decodes and checks the segment header first, then passes
 * the scan part to ScanPartValid before EntryAt or TextOf index into it. DecodeTable checks its
 * own bytes.
 */
#include "search/index_format.h"

#include <xxhash.h>

#include <cstring>

namespace ruvo::search {
namespace {

// Appends the sizeof(T) bytes of the value's in-memory form; going through a char buffer keeps the
// copy free of alignment and aliasing concerns.
template <typename T>
void Put(std::string& out, T value) {
  char buf[sizeof(T)];
  std::memcpy(buf, &value, sizeof(T));  // little-endian hosts only (x86-64, arm64)
  out.append(buf, sizeof(T));
}

// Reads sizeof(T) bytes starting at offset `at`, which may be unaligned; the caller must make sure
// at + sizeof(T) lies within `bytes`.
template <typename T>
T Get(std::string_view bytes, size_t at) {
  T value;
  std::memcpy(&value, bytes.data() + at, sizeof(T));
  return value;
}

}  // namespace

// Keeps only the low 32 bits of the 64-bit hash.
uint32_t Checksum(std::string_view bytes) {
  return static_cast<uint32_t>(XXH3_64bits(bytes.data(), bytes.size()));
}

std::string EncodeFileHeader() {
  std::string out(kIndexMagic);
  Put<uint32_t>(out, kIndexVersion);
  // The checksum is taken before it is appended, so it covers exactly the 8-byte magic and the
  // version, bytes 0..11, as FileHeaderValid checks.
  Put<uint32_t>(out, Checksum(out));
  return out;
}

bool FileHeaderValid(std::string_view bytes) {
  // The size test comes first so that the later substr and Get calls never read past the end.
  return bytes.size() >= kFileHeaderSize && bytes.substr(0, 8) == kIndexMagic &&
         Get<uint32_t>(bytes, 8) == kIndexVersion &&
         Get<uint32_t>(bytes, 12) == Checksum(bytes.substr(0, 12));
}

std::string EncodeSegment(const std::vector<Entry>& entries, std::string_view text,
                          std::string_view originals, const IndexTable& table) {
  // The scan part and the table are built on their own first, because the header must carry their
  // sizes and checksums before either is appended.
  std::string scan;
  scan.reserve(entries.size() * kEntrySize + text.size());
  for (const Entry& e : entries) {
    Put<uint32_t>(scan, e.conversation);
    Put<uint32_t>(scan, e.text_end);
    Put<uint64_t>(scan, e.seq);
    Put<int64_t>(scan, e.stamp);
    Put<uint32_t>(scan, e.original_end);
    Put<uint32_t>(scan, e.original_check);
  }
  scan.append(text);
  std::string t;
  Put<uint32_t>(t, table.next_id);
  Put<uint32_t>(t, static_cast<uint32_t>(table.conversations.size()));
  // A std::map is walked in name order, so the same table always encodes to the same bytes.
  for (const auto& [name, c] : table.conversations) {
    Put<uint32_t>(t, c.id);
    Put<uint64_t>(t, c.last_seq);
    Put<uint64_t>(t, c.last_hash);
    Put<uint64_t>(t, c.entries);
    Put<uint64_t>(t, c.root);
    Put<uint64_t>(t, c.sequence);
    Put<uint32_t>(t, static_cast<uint32_t>(name.size()));
    t.append(name);
  }
  std::string out;
  out.reserve(kSegmentHeaderSize + scan.size() + t.size() + originals.size());
  Put<uint32_t>(out, kSegmentMagic);
  Put<uint32_t>(out, static_cast<uint32_t>(entries.size()));
  Put<uint32_t>(out, static_cast<uint32_t>(text.size()));
  Put<uint32_t>(out, static_cast<uint32_t>(t.size()));
  Put<uint32_t>(out, static_cast<uint32_t>(originals.size()));
  Put<uint32_t>(out, Checksum(scan));
  Put<uint32_t>(out, Checksum(t));
  // At this point `out` holds seven u32 values, bytes 0..27, so this checksum covers the rest of
  // the header, matching the check at offset 28 in DecodeSegmentHeader.
  Put<uint32_t>(out, Checksum(out));
  out.append(scan);
  out.append(t);
  out.append(originals);
  return out;
}

std::optional<SegmentHeader> DecodeSegmentHeader(std::string_view bytes) {
  if (bytes.size() < kSegmentHeaderSize || Get<uint32_t>(bytes, 0) != kSegmentMagic ||
      Get<uint32_t>(bytes, 28) != Checksum(bytes.substr(0, 28))) {
    return std::nullopt;
  }
  SegmentHeader h;
  h.entries = Get<uint32_t>(bytes, 4);
  h.text_bytes = Get<uint32_t>(bytes, 8);
  h.table_bytes = Get<uint32_t>(bytes, 12);
  h.original_bytes = Get<uint32_t>(bytes, 16);
  h.scan_check = Get<uint32_t>(bytes, 20);
  h.table_check = Get<uint32_t>(bytes, 24);
  return h;
}

bool ScanPartValid(const SegmentHeader& header, std::string_view scan) {
  return scan.size() == header.scan_size() && Checksum(scan) == header.scan_check;
}

Entry EntryAt(std::string_view scan, size_t i) {
  const size_t at = i * kEntrySize;
  // The offsets 0, 4, 8, 16, 24 and 28 follow the order of the Put calls in EncodeSegment; entry i
  // = 2, for example, starts at byte 64.
  return Entry{Get<uint32_t>(scan, at),      Get<uint32_t>(scan, at + 4),
               Get<uint64_t>(scan, at + 8),  Get<int64_t>(scan, at + 16),
               Get<uint32_t>(scan, at + 24), Get<uint32_t>(scan, at + 28)};
}

std::string_view TextOf(const SegmentHeader& header, std::string_view scan) {
  // The text area begins after the N fixed-size entries; with 3 entries it starts at byte 96.
  // Widening to 64 bits keeps the product from wrapping.
  return scan.substr(uint64_t{header.entries} * kEntrySize, header.text_bytes);
}

Result<IndexTable> DecodeTable(const SegmentHeader& header, std::string_view t) {
  const auto bad = [] { return Error("search index: damaged table", ErrorCode::kCorrupt); };
  // Size and checksum are checked before any parsing, and at least 8 bytes are required so the
  // next id and the count can be read.
  if (t.size() != header.table_bytes || Checksum(t) != header.table_check || t.size() < 8)
    return bad();
  IndexTable table;
  table.next_id = Get<uint32_t>(t, 0);
  const uint32_t count = Get<uint32_t>(t, 4);
  size_t at = 8;
  // 48 bytes: the u32 id, five u64 fields and the u32 name length.
  constexpr size_t kFixed = 4 + 8 * 5 + 4;
  for (uint32_t i = 0; i < count; ++i) {
    // `at` never exceeds t.size(), so the subtraction cannot wrap, and the fixed part is known to
    // fit before it is read.
    if (t.size() - at < kFixed) return bad();
    IndexedConversation c{Get<uint32_t>(t, at),      Get<uint64_t>(t, at + 4),
                          Get<uint64_t>(t, at + 12), Get<uint64_t>(t, at + 20),
                          Get<uint64_t>(t, at + 28), Get<uint64_t>(t, at + 36)};
    const uint32_t name_size = Get<uint32_t>(t, at + 44);
    at += kFixed;
    if (t.size() - at < name_size) return bad();
    // emplace keeps the first conversation when a name repeats.
    table.conversations.emplace(std::string(t.substr(at, name_size)), c);
    at += name_size;
  }
  // Bytes left over after `count` conversations make the table damaged.
  if (at != t.size()) return bad();
  return table;
}

// The text carries no length; it runs to the end of the slice, so a decoder must be given exactly
// one original's bytes.
void AppendOriginal(std::string& out, std::string_view number, std::string_view text) {
  Put<uint32_t>(out, static_cast<uint32_t>(number.size()));
  out.append(number);
  out.append(text);
}

std::optional<Original> DecodeOriginal(std::string_view bytes) {
  if (bytes.size() < 4) return std::nullopt;
  const uint32_t length = Get<uint32_t>(bytes, 0);
  // Safe to subtract because at least 4 bytes are present. For example, bytes holding length 3,
  // then "123", then "hi" give number "123" and text "hi".
  if (bytes.size() - 4 < length) return std::nullopt;
  return Original{std::string(bytes.substr(4, length)), std::string(bytes.substr(4 + length))};
}

uint64_t ValueHash(std::string_view value) {
  // Unlike Checksum, the full 64 bits are kept, and the hash is seeded.
  return XXH3_64bits_withSeed(value.data(), value.size(), 0x72757630);
}

}  // namespace ruvo::search
