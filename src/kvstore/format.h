// The byte layout of the database file, and checked accessors over it.
//
// The file is an array of pages of P bytes; page n starts at n * P. Every
// integer is little-endian. Page ids 0 and 1 are the two meta pages.
//
// Page header, the first 16 bytes of every page and of an inline bucket's page image:
//   0  u64 page id (0 in inline images)   8  u16 flags (exactly one kind)
//   10 u16 count                          12 u32 overflow (further pages of this block)
//
// Meta page (pages 0 and 1), the 64-byte meta at offset 16:
//   16 u32 magic 0xED0CDAED   20 u32 version 2      24 u32 page size   28 u32 flags
//   32 u64 root page id       40 u64 root sequence  48 u64 freelist page id (all ones: none)
//   56 u64 high-water mark    64 u64 transaction id 72 u64 FNV-1a 64 of bytes 16..71
//
// Branch element (16 bytes, after the header): u32 position, u32 key size, u64 child.
// Leaf element (16 bytes): u32 flags (1 = bucket), u32 position, u32 key size, u32 value size.
// The position is the distance from the element's own start to its key; the key
// (and a leaf's value right after it) lie in the data area after the elements.
//
// Bucket header (a bucket element's value and the meta's root fields):
//   0 u64 root page id (0: inline, a leaf page image follows)   8 u64 sequence
//
// Freelist page: count ids of 8 bytes at offset 16; when there are 0xFFFF or
// more, count is 0xFFFF, the u64 at offset 16 holds the number and the ids
// follow at offset 24.
//
// Pure functions over byte spans; safe from any thread.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace ruvo::kvstore::format {

static_assert(std::endian::native == std::endian::little,
              "the file layout is little-endian and read in place");

using Bytes = std::span<const std::byte>;
using MutableBytes = std::span<std::byte>;

inline constexpr size_t kPageHeaderSize = 16;
inline constexpr size_t kElementSize = 16;  // branch and leaf elements alike
inline constexpr size_t kBucketHeaderSize = 16;
inline constexpr size_t kMetaOffset = 16;
inline constexpr size_t kMetaSize = 64;
inline constexpr size_t kMetaChecksumOffset = 56;  // within the meta
inline constexpr size_t kInlineEmptyBucketSize = kBucketHeaderSize + kPageHeaderSize;

inline constexpr uint32_t kMagic = 0xED0CDAED;
inline constexpr uint32_t kVersion = 2;

inline constexpr uint16_t kBranchPage = 0x01;
inline constexpr uint16_t kLeafPage = 0x02;
inline constexpr uint16_t kMetaPage = 0x04;
inline constexpr uint16_t kFreelistPage = 0x10;

inline constexpr uint32_t kBucketElement = 0x01;

inline constexpr uint16_t kFreelistEscape = 0xFFFF;
inline constexpr size_t kMaxElementsPerPage = 0xFFFE;
inline constexpr uint64_t kNoFreelist = ~uint64_t{0};

// The page sizes an existing file may declare.
inline constexpr uint32_t kMinPageSize = 1024;
inline constexpr uint32_t kMaxPageSize = 1u << 24;

// Mapping and file growth.
inline constexpr uint64_t kMinMapSize = uint64_t{1} << 15;
inline constexpr uint64_t kMaxMapDoubling = uint64_t{1} << 30;
inline constexpr uint64_t kMaxMapSize = 0xFFFFFFFFFFFF;
inline constexpr uint64_t kMaxAllocStep = uint64_t{16} << 20;

static_assert(kMetaOffset + kMetaSize == 80);
static_assert(kMetaChecksumOffset + 8 == kMetaSize);

// Little-endian loads and stores. Out-of-range offsets read as 0 and are not
// written; callers validate structure sizes first, so this is a last guard.
inline uint16_t Load16(Bytes b, size_t off) {
  uint16_t v = 0;
  if (off <= b.size() && b.size() - off >= 2) std::memcpy(&v, b.data() + off, 2);
  return v;
}
inline uint32_t Load32(Bytes b, size_t off) {
  uint32_t v = 0;
  if (off <= b.size() && b.size() - off >= 4) std::memcpy(&v, b.data() + off, 4);
  return v;
}
inline uint64_t Load64(Bytes b, size_t off) {
  uint64_t v = 0;
  if (off <= b.size() && b.size() - off >= 8) std::memcpy(&v, b.data() + off, 8);
  return v;
}
inline void Store16(MutableBytes b, size_t off, uint16_t v) {
  if (off <= b.size() && b.size() - off >= 2) std::memcpy(b.data() + off, &v, 2);
}
inline void Store32(MutableBytes b, size_t off, uint32_t v) {
  if (off <= b.size() && b.size() - off >= 4) std::memcpy(b.data() + off, &v, 4);
}
inline void Store64(MutableBytes b, size_t off, uint64_t v) {
  if (off <= b.size() && b.size() - off >= 8) std::memcpy(b.data() + off, &v, 8);
}
inline void StoreBytes(MutableBytes b, size_t off, std::string_view s) {
  if (off <= b.size() && b.size() - off >= s.size() && !s.empty()) {
    std::memcpy(b.data() + off, s.data(), s.size());
  }
}
inline std::string_view AsString(Bytes b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}
inline Bytes AsBytes(std::string_view s) {
  return Bytes(reinterpret_cast<const std::byte*>(s.data()), s.size());
}

uint64_t Fnv1a64(Bytes data);

struct PageHeader {
  uint64_t id = 0;
  uint16_t flags = 0;
  uint16_t count = 0;
  uint32_t overflow = 0;
};
inline PageHeader ReadPageHeader(Bytes page) {
  return {Load64(page, 0), Load16(page, 8), Load16(page, 10), Load32(page, 12)};
}
inline void WritePageHeader(MutableBytes page, const PageHeader& h) {
  Store64(page, 0, h.id);
  Store16(page, 8, h.flags);
  Store16(page, 10, h.count);
  Store32(page, 12, h.overflow);
}

struct Meta {
  uint32_t magic = kMagic;
  uint32_t version = kVersion;
  uint32_t page_size = 0;
  uint32_t flags = 0;
  uint64_t root = 0;
  uint64_t root_sequence = 0;
  uint64_t freelist = kNoFreelist;
  uint64_t high_water = 0;
  uint64_t txid = 0;
  uint64_t checksum = 0;
};

// Decodes the 64-byte meta found at `page` + 16 (shorter input decodes zeros).
Meta DecodeMeta(Bytes page);
// The checksum the meta's fields call for.
uint64_t MetaChecksum(const Meta& meta);
// "invalid database", "version mismatch" or "checksum error", checked in that order.
Status ValidateMeta(const Meta& meta);
// Writes a whole meta page: header with id `page_id`, the meta with a fresh
// checksum, zeros elsewhere. `page` must be zeroed by the caller.
void EncodeMetaPage(MutableBytes page, uint64_t page_id, Meta meta);

struct BucketHeader {
  uint64_t root = 0;
  uint64_t sequence = 0;
};
inline BucketHeader ReadBucketHeader(Bytes value) { return {Load64(value, 0), Load64(value, 8)}; }
inline void WriteBucketHeader(MutableBytes out, BucketHeader h) {
  Store64(out, 0, h.root);
  Store64(out, 8, h.sequence);
}

// An element of a branch or leaf page, with key and value inside the page.
struct Element {
  uint32_t flags = 0;  // leaf only
  std::string_view key;
  std::string_view value;  // leaf only
  uint64_t child = 0;      // branch only
};

// Checks that `page` (a whole page block or an inline image) is a branch or
// leaf page whose elements fit: its flags are exactly `kind`'s, and 16 + 16 x
// count bytes lie inside it.
bool NodePageFits(Bytes page, uint16_t kind);
// Reads element i; false when its key or value lies outside the page or the
// key is empty. REQUIRES: NodePageFits and i < count.
bool ReadLeafElement(Bytes page, uint32_t i, Element* out);
bool ReadBranchElement(Bytes page, uint32_t i, Element* out);

// Number of pages that a branch or leaf node of `size` bytes takes.
inline uint64_t NodePages(uint64_t size, uint32_t page_size) {
  return (size + page_size - 1) / page_size;
}
// Content size of a freelist of n ids, and the pages it takes.
inline uint64_t FreelistSize(uint64_t n) {
  return kPageHeaderSize + 8 * n + (n >= kFreelistEscape ? 8 : 0);
}
inline uint64_t FreelistPages(uint64_t n, uint32_t page_size) {
  return FreelistSize(n) / page_size + 1;
}
// Reads the ids of a freelist block (which must hold the whole list).
Status DecodeFreelist(Bytes block, std::vector<uint64_t>* ids);
// Writes header and ids into `block` (zeroed, large enough for ids.size()).
void EncodeFreelist(MutableBytes block, uint64_t page_id, uint32_t overflow,
                    std::span<const uint64_t> ids);

// Mapping size for a needed size (0 with an error above the cap).
Result<uint64_t> MapSize(uint64_t needed, uint32_t page_size);

}  // namespace ruvo::kvstore::format
