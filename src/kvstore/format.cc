/*
 * Encodes and decodes the file's structures: the meta page with its FNV-1a checksum, branch and
 * leaf elements read in place, freelist blocks, and the mapping size. EncodeMetaFields serves both
 * MetaChecksum and EncodeMetaPage, so the checksum covers exactly the 56 meta bytes before it.
 * Decoders take untrusted page bytes and report false or a corrupt error instead of reading past
 * the span.
 */
#include "kvstore/format.h"

#include <algorithm>

#include "common/format.h"

namespace ruvo::kvstore::format {

uint64_t Fnv1a64(Bytes data) {
  // FNV-1a: XOR each byte in, then multiply by the prime; empty input returns the starting value.
  uint64_t h = 0xcbf29ce484222325ull;
  for (std::byte b : data) {
    h ^= static_cast<uint8_t>(b);
    h *= 0x100000001b3ull;
  }
  return h;
}

namespace {
void EncodeMetaFields(MutableBytes m, const Meta& meta) {
  Store32(m, 0, meta.magic);
  Store32(m, 4, meta.version);
  Store32(m, 8, meta.page_size);
  Store32(m, 12, meta.flags);
  Store64(m, 16, meta.root);
  Store64(m, 24, meta.root_sequence);
  Store64(m, 32, meta.freelist);
  Store64(m, 40, meta.high_water);
  Store64(m, 48, meta.txid);
}
}  // namespace

Meta DecodeMeta(Bytes page) {
  // A page shorter than 16 bytes gives an empty span, so every load yields 0 and ValidateMeta
  // rejects the magic.
  Bytes m = page.size() >= kMetaOffset ? page.subspan(kMetaOffset) : Bytes();
  Meta meta;
  meta.magic = Load32(m, 0);
  meta.version = Load32(m, 4);
  meta.page_size = Load32(m, 8);
  meta.flags = Load32(m, 12);
  meta.root = Load64(m, 16);
  meta.root_sequence = Load64(m, 24);
  meta.freelist = Load64(m, 32);
  meta.high_water = Load64(m, 40);
  meta.txid = Load64(m, 48);
  meta.checksum = Load64(m, 56);
  return meta;
}

uint64_t MetaChecksum(const Meta& meta) {
  // Zero-filled 56-byte buffer, so the checksum depends only on the fields EncodeMetaFields
  // writes.
  std::byte fields[kMetaChecksumOffset] = {};
  EncodeMetaFields(fields, meta);
  return Fnv1a64(fields);
}

Status ValidateMeta(const Meta& meta) {
  if (meta.magic != kMagic) return Error("invalid database", ErrorCode::kCorrupt);
  if (meta.version != kVersion) return Error("version mismatch", ErrorCode::kCorrupt);
  if (meta.checksum != MetaChecksum(meta)) return Error("checksum error", ErrorCode::kCorrupt);
  return OkStatus();
}

void EncodeMetaPage(MutableBytes page, uint64_t page_id, Meta meta) {
  WritePageHeader(page, {page_id, kMetaPage, 0, 0});
  // The caller's checksum is ignored; it is recomputed from the fields about to be written.
  meta.checksum = MetaChecksum(meta);
  MutableBytes m = page.subspan(kMetaOffset, kMetaSize);
  EncodeMetaFields(m, meta);
  Store64(m, kMetaChecksumOffset, meta.checksum);
}

bool NodePageFits(Bytes page, uint16_t kind) {
  if (page.size() < kPageHeaderSize) return false;
  PageHeader h = ReadPageHeader(page);
  if (h.flags != kind) return false;
  // Count is widened to 64 bits; with a 4096-byte page, 255 elements need 16 + 4080 = 4096 bytes
  // and fit, while 256 do not.
  return kPageHeaderSize + kElementSize * uint64_t{h.count} <= page.size();
}

bool ReadLeafElement(Bytes page, uint32_t i, Element* out) {
  size_t at = kPageHeaderSize + kElementSize * size_t{i};
  // Sums are 64-bit, so three 32-bit fields cannot wrap the bounds check.
  uint64_t pos = Load32(page, at + 4);
  uint64_t ksize = Load32(page, at + 8);
  uint64_t vsize = Load32(page, at + 12);
  uint64_t start = at + pos;
  // E.g. element at 16, position 40, key 3, value 5: key at 56..58, value at 59..63, so the page
  // needs at least 64 bytes.
  if (ksize == 0 || start + ksize + vsize > page.size()) return false;
  const char* base = reinterpret_cast<const char*>(page.data());
  out->flags = Load32(page, at);
  out->key = std::string_view(base + start, ksize);
  out->value = std::string_view(base + start + ksize, vsize);
  out->child = 0;
  return true;
}

bool ReadBranchElement(Bytes page, uint32_t i, Element* out) {
  size_t at = kPageHeaderSize + kElementSize * size_t{i};
  uint64_t pos = Load32(page, at);
  uint64_t ksize = Load32(page, at + 4);
  uint64_t start = at + pos;
  if (ksize == 0 || start + ksize > page.size()) return false;
  out->flags = 0;
  out->key = std::string_view(reinterpret_cast<const char*>(page.data()) + start, ksize);
  out->value = {};
  out->child = Load64(page, at + 8);
  return true;
}

Status DecodeFreelist(Bytes block, std::vector<uint64_t>* ids) {
  PageHeader h = ReadPageHeader(block);
  if (h.flags != kFreelistPage) {
    return Error(Sprintf("page %d: not a freelist page", h.id), ErrorCode::kCorrupt);
  }
  uint64_t n = h.count;
  size_t at = kPageHeaderSize;
  // Escaped count: the real count is the u64 at 16 and ids begin at 24.
  if (h.count == kFreelistEscape) {
    n = Load64(block, kPageHeaderSize);
    at += 8;
  }
  // Dividing rather than multiplying n by 8 avoids overflow from a damaged count; min covers a
  // block shorter than the header.
  if (n > (block.size() - std::min(block.size(), at)) / 8) {
    return Error(Sprintf("page %d: freelist longer than its pages", h.id), ErrorCode::kCorrupt);
  }
  ids->resize(n);
  for (uint64_t i = 0; i < n; i++) (*ids)[i] = Load64(block, at + 8 * i);
  std::sort(ids->begin(), ids->end());
  return OkStatus();
}

void EncodeFreelist(MutableBytes block, uint64_t page_id, uint32_t overflow,
                    std::span<const uint64_t> ids) {
  size_t at = kPageHeaderSize;
  uint16_t count = static_cast<uint16_t>(ids.size());
  if (ids.size() >= kFreelistEscape) {
    count = kFreelistEscape;
    Store64(block, kPageHeaderSize, ids.size());
    at += 8;
  }
  WritePageHeader(block, {page_id, kFreelistPage, count, overflow});
  // Ids are copied raw, relying on the little-endian assertion; nothing is copied when the block
  // is too small.
  if (!ids.empty() && block.size() >= at + 8 * ids.size()) {
    std::memcpy(block.data() + at, ids.data(), 8 * ids.size());
  }
}

Result<uint64_t> MapSize(uint64_t needed, uint32_t page_size) {
  uint64_t size = 0;
  // Smallest power of two from 32 KiB to 1 GiB that holds `needed`; 100000 bytes gives 131072.
  for (int shift = 15; shift <= 30; shift++) {
    if (needed <= (uint64_t{1} << shift)) {
      size = uint64_t{1} << shift;
      break;
    }
  }
  if (size == 0) {
    if (needed > kMaxMapSize) return Error("mmap too large");
    // Above 1 GiB, round up to whole GiB: 1.5 GiB becomes 2 GiB, then rounded to pages and capped.
    size = (needed + kMaxMapDoubling - 1) / kMaxMapDoubling * kMaxMapDoubling;
  }
  size = (size + page_size - 1) / page_size * page_size;
  return std::min(size, kMaxMapSize);
}

}  // namespace ruvo::kvstore::format
