/*
 * Turns OutboxContents into the byte layout declared beside it, and back. EncodeOutbox appends the
 * header, then each entry's fixed fields and its three length-prefixed texts through PutU and
 * PutText, and ends with a CRC over every earlier byte. DecodeOutbox checks size, magic and that
 * CRC before it parses any field, then reads through a Reader whose failure is sticky, so one
 * failed() check covers a whole group of reads. An unknown version or state, out-of-range attempts
 * or ids, a count too large for the bytes left, and bytes after the last entry are each reported
 * as damaged rather than partly read.
 */
#include "outbox/outbox_format.h"

#include <zlib.h>

#include "common/format.h"

namespace ruvo::outbox {

namespace {

// duration_cast truncates, so anything finer than a millisecond is lost and only whole-millisecond
// times survive a round trip unchanged.
int64_t Millis(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
TimePoint FromMillis(int64_t ms) { return TimePoint(std::chrono::milliseconds(ms)); }

// Writes the low `bytes` bytes of v, least significant first, and drops higher bits: PutU(out,
// 0x1234, 1) writes only 0x34.
void PutU(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void PutText(std::string& out, std::string_view text) {
  PutU(out, text.size(), 4);
  out.append(text);
}

uint32_t Crc(std::string_view bytes) {
  return static_cast<uint32_t>(
      ::crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// Reads fields front to back; any read past the end marks it failed.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  uint64_t U(int n) {
    if (bytes_.size() < static_cast<size_t>(n)) return Fail();
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= uint64_t{static_cast<unsigned char>(bytes_[i])} << (8 * i);
    bytes_.remove_prefix(static_cast<size_t>(n));
    return v;
  }
  // The length is compared with what is left before any copy, so a forged length of four billion
  // fails here instead of reading past the end.
  std::string Text() {
    const uint64_t n = U(4);
    if (bytes_.size() < n) return Fail(), std::string();
    std::string text(bytes_.substr(0, n));
    bytes_.remove_prefix(n);
    return text;
  }
  bool failed() const { return failed_; }
  size_t left() const { return bytes_.size(); }

 private:
  // Emptying the view makes every later read fail too, and the 0 it returns lets U hand back a
  // harmless value.
  uint64_t Fail() {
    failed_ = true;
    bytes_ = {};
    return 0;
  }
  std::string_view bytes_;
  bool failed_ = false;
};

Error Damaged(std::string_view what) { return Error(std::string(what), ErrorCode::kCorrupt); }

}  // namespace

// "unknown" is reached only by a value outside the four enumerators, which DecodeOutbox refuses
// before it casts.
std::string_view StateName(State state) {
  switch (state) {
    case State::kSending: return "sending";
    case State::kQueued: return "queued";
    case State::kFailed: return "failed";
    case State::kUnconfirmed: return "unconfirmed";
  }
  return "unknown";
}

std::string EncodeOutbox(const OutboxContents& contents) {
  std::string out(kMagic);
  PutU(out, kVersion, 4);
  PutU(out, contents.entries.size(), 4);
  PutU(out, contents.next_id, 8);
  for (const Entry& e : contents.entries) {
    PutU(out, e.id, 8);
    PutU(out, static_cast<uint8_t>(e.state), 1);
    PutU(out, static_cast<uint32_t>(e.attempts), 4);
    for (TimePoint t : {e.written, e.since, e.next_try, e.handed}) {
      PutU(out, static_cast<uint64_t>(Millis(t)), 8);
    }
    PutText(out, e.number);
    PutText(out, e.text);
    PutText(out, e.reason);
  }
  PutU(out, Crc(out), 4);
  return out;
}

Result<OutboxContents> DecodeOutbox(std::string_view bytes) {
  // 24 header bytes plus 4 checksum bytes: an outbox with no entries encodes to exactly these 28
  // bytes.
  if (bytes.size() < kHeaderSize + kChecksumSize) return Damaged("file too short");
  if (bytes.substr(0, kMagic.size()) != kMagic) return Damaged("not an outbox file");
  const std::string_view body = bytes.substr(0, bytes.size() - kChecksumSize);
  Reader trailer(bytes.substr(body.size()));
  // The whole body is checked before any field is trusted, so a changed byte anywhere reports
  // "checksum mismatch" rather than a stranger field error.
  if (trailer.U(4) != Crc(body)) return Damaged("checksum mismatch");

  Reader in(body.substr(kMagic.size()));
  if (const uint64_t version = in.U(4); version != kVersion) {
    return Damaged(Sprintf("unknown version %d", version));
  }
  const uint64_t count = in.U(4);
  OutboxContents contents;
  contents.next_id = in.U(8);
  // Every entry takes at least its fixed part and three lengths.
  if (count > in.left() / (kEntryFixedSize + 12)) return Damaged("entry count too large");
  contents.entries.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    Entry e;
    e.id = in.U(8);
    const uint64_t state = in.U(1);
    if (state > static_cast<uint64_t>(State::kUnconfirmed)) {
      return Damaged(Sprintf("entry %d: unknown state %d", i, state));
    }
    e.state = static_cast<State>(state);
    const uint64_t attempts = in.U(4);
    if (attempts > 0x7fffffff) return Damaged(Sprintf("entry %d: attempts out of range", i));
    e.attempts = static_cast<int>(attempts);
    for (TimePoint* t : {&e.written, &e.since, &e.next_try, &e.handed}) {
      *t = FromMillis(static_cast<int64_t>(in.U(8)));
    }
    e.number = in.Text();
    e.text = in.Text();
    e.reason = in.Text();
    if (in.failed()) return Damaged(Sprintf("entry %d cut short", i));
    // Every loaded id lies below next_id, so the next id handed out cannot repeat one already in
    // the file.
    if (e.id >= contents.next_id) return Damaged(Sprintf("entry %d: id out of range", i));
    contents.entries.push_back(std::move(e));
  }
  // These bytes lie inside the checksummed body, so only this check catches them.
  if (in.left() != 0) return Damaged("bytes after the last entry");
  return contents;
}

}  // namespace ruvo::outbox
