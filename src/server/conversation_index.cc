#include "server/conversation_index.h"

#include <bit>
#include <cstring>

#include "common/file.h"

namespace ruvo::server {
namespace {

// Version 2 lists every conversation; version 1 left out the inline ones.
constexpr std::string_view kHeader = "ruvo conversation index 2\n";
// Far more than the index of any real history takes.
constexpr size_t kMaxFileSize = 256u << 20;

// The file's numbers are little-endian.
uint64_t LoadU64(const char* p) {
  uint64_t v = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, p, sizeof v);
  } else {
    for (int i = 0; i < 8; ++i) v |= uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
  }
  return v;
}

// FNV-1a over 64-bit little-endian words (then the last bytes one by one):
// catches a torn or damaged file, not a forged one (the file is checked
// against the store anyway).
uint64_t Checksum(std::string_view bytes) {
  constexpr uint64_t kPrime = 0x100000001b3ULL;
  uint64_t hash = 0xcbf29ce484222325ULL;
  size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) hash = (hash ^ LoadU64(bytes.data() + i)) * kPrime;
  for (; i < bytes.size(); ++i) hash = (hash ^ static_cast<unsigned char>(bytes[i])) * kPrime;
  return hash;
}

void PutU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>(v >> (8 * i));
}

void PutText(std::string& out, std::string_view text) {
  PutU64(out, text.size());
  out += text;
}

// Reads the fixed-size fields of DecodeIndex's input in order, refusing to
// read past its end.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : left_(bytes) {}
  bool U64(uint64_t& v) {
    if (left_.size() < 8) return false;
    v = LoadU64(left_.data());
    left_.remove_prefix(8);
    return true;
  }
  bool I64(int64_t& v) {
    uint64_t u = 0;
    if (!U64(u)) return false;
    v = static_cast<int64_t>(u);
    return true;
  }
  bool Text(std::string& text) {
    uint64_t size = 0;
    if (!U64(size) || size > left_.size()) return false;
    text.assign(left_.substr(0, size));
    left_.remove_prefix(size);
    return true;
  }
  bool empty() const { return left_.empty(); }

 private:
  std::string_view left_;
};

Error Damaged(std::string_view what) {
  return Error("index: " + std::string(what), ErrorCode::kCorrupt);
}

}  // namespace

std::string IndexPathFor(const std::string& db_path) { return db_path + ".index"; }

std::string EncodeIndex(const ConversationIndex& index) {
  std::string out(kHeader);
  PutU64(out, index.conversations.size());
  for (const auto& [key, shape] : index.conversations) {
    PutText(out, key);
    PutU64(out, shape.root);
    PutU64(out, shape.sequence);
    PutText(out, shape.from);
    PutU64(out, static_cast<uint64_t>(shape.newest));
    PutU64(out, shape.rows_by_key ? 1 : 0);
    PutU64(out, shape.first);
    PutU64(out, shape.count);
    PutU64(out, static_cast<uint64_t>(shape.last_stamp));
    PutU64(out, shape.rows_root);
    PutU64(out, shape.rows_sequence);
  }
  PutU64(out, Checksum(out));
  return out;
}

Result<ConversationIndex> DecodeIndex(std::string_view bytes) {
  if (bytes.substr(0, kHeader.size()) != kHeader) return Damaged("not an index file");
  if (bytes.size() < kHeader.size() + 16) return Damaged("truncated");
  const std::string_view body = bytes.substr(0, bytes.size() - 8);
  uint64_t stored_sum = 0;
  Reader(bytes.substr(body.size())).U64(stored_sum);
  if (stored_sum != Checksum(body)) return Damaged("checksum mismatch");

  Reader in(body.substr(kHeader.size()));
  uint64_t count = 0;
  if (!in.U64(count)) return Damaged("truncated");
  ConversationIndex index;
  auto& conversations = index.conversations;
  for (uint64_t i = 0; i < count; ++i) {
    std::string key;
    ConversationShape shape;
    uint64_t rows_by_key = 0;
    if (!in.Text(key) || !in.U64(shape.root) || !in.U64(shape.sequence) || !in.Text(shape.from) ||
        !in.I64(shape.newest) || !in.U64(rows_by_key) || !in.U64(shape.first) ||
        !in.U64(shape.count) || !in.I64(shape.last_stamp) || !in.U64(shape.rows_root) ||
        !in.U64(shape.rows_sequence)) {
      return Damaged("truncated");
    }
    if (rows_by_key > 1) return Damaged("bad entry");
    shape.rows_by_key = rows_by_key == 1;
    // Written in key order, so each entry goes at the end.
    if (!conversations.empty() && conversations.rbegin()->first >= key)
      return Damaged("keys out of order");
    conversations.emplace_hint(conversations.end(), std::move(key), std::move(shape));
  }
  if (!in.empty()) return Damaged("trailing bytes");
  index.complete = true;
  return index;
}

std::optional<std::vector<ConversationHead>> RememberedHeads(const ConversationIndex& index) {
  if (!index.complete) return std::nullopt;
  std::vector<ConversationHead> heads;
  heads.reserve(index.conversations.size());
  for (const auto& [key, shape] : index.conversations) {
    // Every stored record has a sequence of at least 1; 0 marks an entry
    // made by a row walk alone.
    if (shape.sequence == 0) return std::nullopt;
    heads.push_back({key, shape.from, shape.newest, shape.sequence});
  }
  return heads;
}

ConversationIndex LoadIndex(const std::string& path) {
  Result<std::string> bytes = ReadFileUpTo(path, kMaxFileSize);
  if (!bytes.ok()) return {};
  Result<ConversationIndex> index = DecodeIndex(*bytes);
  return index.ok() ? std::move(*index) : ConversationIndex{};
}

Status SaveIndex(const std::string& path, ConversationIndex& index) {
  // Checked when read, so a save need not wait for the disk (it runs on
  // the interface's thread).
  Status saved = ReplaceFile(path, EncodeIndex(index), Durability::kCache);
  if (saved.ok()) index.changed = false;
  return saved;
}

}  // namespace ruvo::server
