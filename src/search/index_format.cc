#include "search/index_format.h"

#include <zlib.h>

#include <cstring>

namespace ruvo::search {
namespace {

uint32_t Crc(std::string_view bytes) {
  return static_cast<uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

template <typename T>
void Put(std::string& out, T value) {
  char buf[sizeof(T)];
  std::memcpy(buf, &value, sizeof(T));  // little-endian hosts only (x86-64, arm64)
  out.append(buf, sizeof(T));
}

template <typename T>
T Get(std::string_view bytes, size_t at) {
  T value;
  std::memcpy(&value, bytes.data() + at, sizeof(T));
  return value;
}

}  // namespace

std::string EncodeFileHeader() {
  std::string out(kIndexMagic);
  Put<uint32_t>(out, kIndexVersion);
  Put<uint32_t>(out, Crc(out));
  return out;
}

bool FileHeaderValid(std::string_view bytes) {
  return bytes.size() >= kFileHeaderSize && bytes.substr(0, 8) == kIndexMagic &&
         Get<uint32_t>(bytes, 8) == kIndexVersion &&
         Get<uint32_t>(bytes, 12) == Crc(bytes.substr(0, 12));
}

std::string EncodeSegment(const std::vector<Entry>& entries, std::string_view text,
                          const IndexTable& table) {
  std::string payload;
  payload.reserve(entries.size() * kEntrySize + text.size() + 64 * table.conversations.size());
  for (const Entry& e : entries) {
    Put<uint32_t>(payload, e.conversation);
    Put<uint32_t>(payload, e.text_end);
    Put<uint64_t>(payload, e.seq);
    Put<int64_t>(payload, e.stamp);
  }
  payload.append(text);
  const size_t table_start = payload.size();
  Put<uint32_t>(payload, table.next_id);
  Put<uint32_t>(payload, static_cast<uint32_t>(table.conversations.size()));
  for (const auto& [name, c] : table.conversations) {
    Put<uint32_t>(payload, c.id);
    Put<uint64_t>(payload, c.last_seq);
    Put<uint64_t>(payload, c.last_hash);
    Put<uint64_t>(payload, c.entries);
    Put<uint32_t>(payload, static_cast<uint32_t>(name.size()));
    payload.append(name);
  }
  std::string out;
  out.reserve(kSegmentHeaderSize + payload.size());
  Put<uint32_t>(out, kSegmentMagic);
  Put<uint32_t>(out, static_cast<uint32_t>(entries.size()));
  Put<uint32_t>(out, static_cast<uint32_t>(text.size()));
  Put<uint32_t>(out, static_cast<uint32_t>(payload.size() - table_start));
  Put<uint32_t>(out, Crc(payload));
  Put<uint32_t>(out, Crc(out));
  out.append(payload);
  return out;
}

std::optional<SegmentHeader> DecodeSegmentHeader(std::string_view bytes) {
  if (bytes.size() < kSegmentHeaderSize || Get<uint32_t>(bytes, 0) != kSegmentMagic ||
      Get<uint32_t>(bytes, 20) != Crc(bytes.substr(0, 20))) {
    return std::nullopt;
  }
  SegmentHeader h;
  h.entries = Get<uint32_t>(bytes, 4);
  h.text_bytes = Get<uint32_t>(bytes, 8);
  h.table_bytes = Get<uint32_t>(bytes, 12);
  h.payload_crc = Get<uint32_t>(bytes, 16);
  return h;
}

bool PayloadValid(const SegmentHeader& header, std::string_view payload) {
  return payload.size() == header.payload_size() && Crc(payload) == header.payload_crc;
}

Entry EntryAt(std::string_view payload, size_t i) {
  const size_t at = i * kEntrySize;
  return Entry{Get<uint32_t>(payload, at), Get<uint32_t>(payload, at + 4),
               Get<uint64_t>(payload, at + 8), Get<int64_t>(payload, at + 16)};
}

std::string_view TextOf(const SegmentHeader& header, std::string_view payload) {
  return payload.substr(uint64_t{header.entries} * kEntrySize, header.text_bytes);
}

Result<IndexTable> DecodeTable(const SegmentHeader& header, std::string_view payload) {
  std::string_view t = payload.substr(uint64_t{header.entries} * kEntrySize + header.text_bytes);
  const auto bad = [] { return Error("search index: damaged table", ErrorCode::kCorrupt); };
  if (t.size() < 8) return bad();
  IndexTable table;
  table.next_id = Get<uint32_t>(t, 0);
  const uint32_t count = Get<uint32_t>(t, 4);
  size_t at = 8;
  for (uint32_t i = 0; i < count; ++i) {
    if (t.size() - at < 32) return bad();
    IndexedConversation c{Get<uint32_t>(t, at), Get<uint64_t>(t, at + 4), Get<uint64_t>(t, at + 12),
                          Get<uint64_t>(t, at + 20)};
    const uint32_t name_size = Get<uint32_t>(t, at + 28);
    at += 32;
    if (t.size() - at < name_size) return bad();
    table.conversations.emplace(std::string(t.substr(at, name_size)), c);
    at += name_size;
  }
  if (at != t.size()) return bad();
  return table;
}

uint64_t ValueHash(std::string_view value) {
  const auto* p = reinterpret_cast<const Bytef*>(value.data());
  const uint64_t crc = static_cast<uint32_t>(crc32_z(0, p, value.size()));
  const uint64_t adler = static_cast<uint32_t>(adler32_z(1, p, value.size()));
  return ((crc << 32) | adler) ^ (uint64_t{value.size()} << 16);
}

}  // namespace ruvo::search
