/*
 * Decodes DNS wire packets into Message values and encodes them back, with name compression both
 * ways. Decode checks the 12-byte header, then reads the questions and the three record sections
 * in order through one Reader whose position only moves forward. Each record's data is parsed by a
 * second Reader that ends at the record's end but still sees every earlier byte, so pointers
 * inside the data resolve. Encode writes through one Writer that remembers the offset of each name
 * suffix it has written, so later names, PTR and SRV targets included, become pointers. Each
 * record's length is written as a placeholder and patched once its data size is known.
 */
#include "mdns/message.h"

#include <algorithm>
#include <map>

#include "common/format.h"

namespace ruvo::mdns {

namespace {

// The id, the flags and four 16-bit section counts, two bytes each, make 12.
constexpr size_t kHeaderSize = 12;
// In a class field this bit is not part of the class: it is the QU bit in questions and the
// cache-flush bit in records. It is split off on read and ORed back in on write.
constexpr uint16_t kTopBit = 0x8000;
// Enough for any legal name (at most 127 labels) even if each label were
// reached through its own pointer.
constexpr int kMaxPointerJumps = 128;

// ASCII only: bytes outside A to Z, including bytes above 127, pass through unchanged, so name
// comparison and the compression keys fold only those 26 letters.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerLabel(std::string_view label) {
  std::string out(label);
  for (char& c : out) c = Lower(c);
  return out;
}

// Reads from a packet with every access bounds-checked.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}

  size_t pos() const { return pos_; }
  // Every advance of pos_ is checked against the size first, and ReadName only sets it inside the
  // buffer, so this subtraction cannot wrap.
  size_t remaining() const { return data_.size() - pos_; }

  bool U8(uint8_t& out) {
    if (remaining() < 1) return false;
    out = data_[pos_++];
    return true;
  }
  bool U16(uint16_t& out) {
    if (remaining() < 2) return false;
    // Big-endian: for the bytes 0x12 0x34 this gives 0x1234.
    out = static_cast<uint16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool U32(uint32_t& out) {
    if (remaining() < 4) return false;
    out = (uint32_t{data_[pos_]} << 24) | (uint32_t{data_[pos_ + 1]} << 16) |
          (uint32_t{data_[pos_ + 2]} << 8) | uint32_t{data_[pos_ + 3]};
    pos_ += 4;
    return true;
  }
  // Replaces the contents of out rather than appending to them.
  bool Bytes(size_t n, std::vector<uint8_t>& out) {
    if (remaining() < n) return false;
    out.assign(data_.data() + pos_, data_.data() + pos_ + n);
    pos_ += n;
    return true;
  }
  bool Skip(size_t n) {
    if (remaining() < n) return false;
    pos_ += n;
    return true;
  }

  // A possibly compressed name. The reader ends up after the name's in-place
  // part. Every pointer must point before the label that holds it.
  Status ReadName(Name& out) {
    out.clear();
    // `at` walks the name and may jump backwards. pos_ changes only on success, so on an error the
    // reader has not moved, though `out` may hold the labels read so far.
    size_t at = pos_;
    // Set at the first pointer; reading resumes after it, however far later jumps lead.
    size_t end_of_inline = 0;  // where reading continues; set at the first pointer
    bool jumped = false;
    // Labels reached through pointers add to this too, so a name assembled from pointers faces the
    // same 255-byte cap as an inline one.
    size_t encoded_length = 1;  // the root's zero byte
    int jumps = 0;
    while (true) {
      if (at >= data_.size()) return Error("name runs past the end of the packet");
      uint8_t length = data_[at];
      // Top bits 11 mark a two-byte pointer whose low 14 bits are an offset from the start of the
      // packet. For example, C0 0C gives 12, the first byte after the header.
      if ((length & 0xC0) == 0xC0) {
        if (at + 1 >= data_.size()) return Error("name runs past the end of the packet");
        size_t target = ((length & 0x3F) << 8) | data_[at + 1];
        // A pointer at offset 12 holding C0 0C points at itself and fails here, as does any
        // pointer to a later offset.
        if (target >= at) return Error("compression pointer does not point backwards");
        // This counts pointers followed, not labels.
        if (++jumps > kMaxPointerJumps) return Error("too many compression pointers");
        // Only the first pointer decides where the outer read continues; later jumps happen inside
        // data that is already behind it.
        if (!jumped) {
          end_of_inline = at + 2;
          jumped = true;
        }
        at = target;
        continue;
      }
      // The prefixes 01 and 10 are rejected; only 00 (a label) and 11 (a pointer) are accepted.
      if ((length & 0xC0) != 0) return Error("unsupported label type");
      if (length == 0) {
        // For example, an inline name 5 "local" 0 starting at 12 leaves pos_ at 19. A name C0 0C
        // at 30 leaves pos_ at 32, whatever the jump read.
        pos_ = jumped ? end_of_inline : at + 1;
        return OkStatus();
      }
      // With both top bits clear, length is at most 63, so no separate label cap is needed here.
      if (at + 1 + length > data_.size()) return Error("label runs past the end of the packet");
      encoded_length += 1 + length;
      // For 130 one-byte labels: after 127 labels the count is 1 + 127 * 2 = 255, which passes,
      // and the 128th label makes it 257 and fails.
      if (encoded_length > kMaxNameLength) return Error("name longer than 255 bytes");
      // The bytes are copied as they are, so a label may hold dots, spaces or zero bytes.
      out.emplace_back(reinterpret_cast<const char*>(data_.data() + at + 1), length);
      at += 1 + length;
    }
  }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// Reads the name, then the type, then the class, and splits the QU bit out of the class.
Status ReadQuestion(Reader& r, Question& q) {
  if (Status s = r.ReadName(q.name); !s.ok()) return s;
  uint16_t klass = 0;
  if (!r.U16(q.type) || !r.U16(klass)) return Error("question runs past the end of the packet");
  q.unicast_response = (klass & kTopBit) != 0;
  q.klass = klass & ~kTopBit;
  return OkStatus();
}

// `r` sits at the start of the record. `packet` is the whole packet, passed so that names in the
// data can follow pointers to anything earlier.
Status ReadRecord(Reader& r, std::span<const uint8_t> packet, Record& rec) {
  if (Status s = r.ReadName(rec.name); !s.ok()) return s;
  uint16_t klass = 0, rdlength = 0;
  if (!r.U16(rec.type) || !r.U16(klass) || !r.U32(rec.ttl) || !r.U16(rdlength)) {
    return Error("record runs past the end of the packet");
  }
  rec.cache_flush = (klass & kTopBit) != 0;
  rec.klass = klass & ~kTopBit;
  // rdlength is checked against the rest of the packet before any data is parsed, so the final
  // Skip of rdlength on `r` cannot fail.
  if (r.remaining() < rdlength) return Error("record data runs past the end of the packet");
  const size_t start = r.pos();
  const size_t end = start + rdlength;

  // The record data as a packet of its own that still sees everything before
  // it, so that compression pointers inside it resolve but its in-place bytes
  // cannot run past rdlength.
  Reader data(packet.first(end));
  // This cannot fail, since start is at most end, the size of the cut packet. An in-place name
  // longer than rdlength runs into the cut and fails. For example, a PTR with rdlength 2 holding a
  // 7-byte name fails with "label runs past the end".
  data.Skip(start);
  switch (rec.type) {
    case kTypePtr:
      if (Status s = data.ReadName(rec.target); !s.ok()) return s;
      break;
    case kTypeSrv:
      // The SRV data has a fixed part of 6 bytes (priority, weight, port) before the target name.
      if (!data.U16(rec.priority) || !data.U16(rec.weight) || !data.U16(rec.port)) {
        return Error("SRV record too short");
      }
      if (Status s = data.ReadName(rec.target); !s.ok()) return s;
      break;
    case kTypeTxt:
      // No data at all means the same as one empty string.
      if (rdlength == 0) rec.txt.emplace_back();
      // Each string is a length byte followed by that many bytes, read until the bounded reader is
      // empty. The U8 inside always succeeds because remaining() is positive.
      while (data.remaining() > 0) {
        uint8_t length = 0;
        std::vector<uint8_t> bytes;
        data.U8(length);
        // For example, rdlength 3 holding 5 'a' 'b' fails here even when more packet bytes follow,
        // because this reader stops at rdlength.
        if (!data.Bytes(length, bytes)) return Error("TXT string runs past the record");
        rec.txt.emplace_back(bytes.begin(), bytes.end());
      }
      break;
    case kTypeA:
      // A and AAAA must have exactly their address size; other types are not length-checked.
      if (rdlength != 4) return Error("A record is not 4 bytes");
      data.Bytes(4, rec.rdata);
      break;
    case kTypeAaaa:
      if (rdlength != 16) return Error("AAAA record is not 16 bytes");
      data.Bytes(16, rec.rdata);
      break;
    // All other types, NSEC among them, keep their raw bytes; any names inside them are not
    // decompressed.
    default: data.Bytes(rdlength, rec.rdata); break;
  }
  // Trailing bytes after a name inside the data are tolerated but skipped.
  r.Skip(rdlength);
  return OkStatus();
}

// Appends big-endian values to one growing buffer. It keeps the offset of each name suffix
// written, so later names can point back at it. One Writer serves a whole message, which keeps
// those offsets valid.
class Writer {
 public:
  void U8(uint8_t v) { out_.push_back(v); }
  void U16(uint16_t v) {
    out_.push_back(static_cast<uint8_t>(v >> 8));
    out_.push_back(static_cast<uint8_t>(v));
  }
  void U32(uint32_t v) {
    U16(static_cast<uint16_t>(v >> 16));
    U16(static_cast<uint16_t>(v));
  }
  void Bytes(std::string_view b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void Bytes(const std::vector<uint8_t>& b) { out_.insert(out_.end(), b.begin(), b.end()); }

  // The whole name is checked before any byte is appended, so a rejected name writes nothing.
  Status WriteName(const Name& name) {
    size_t encoded = 1;
    for (const std::string& label : name) {
      // An empty label would be written as a zero byte and end the name early.
      if (label.empty()) return Error("empty label in name");
      if (label.size() > kMaxLabelLength) return Errorf("label %q longer than 63 bytes", label);
      encoded += 1 + label.size();
    }
    if (encoded > kMaxNameLength) return Errorf("name %s longer than 255 bytes", NameToString(name));
    // i grows from 0, so the longest suffix already written is found first. For example, writing
    // "phone.local" after "_http._tcp.local" misses the key "phone.local" at i=0 and writes
    // "phone"; at i=1 the key "local" matches and a pointer ends the name.
    for (size_t i = 0; i < name.size(); ++i) {
      std::string key;
      // Length-prefixed, so that labels holding any byte cannot run together.
      for (size_t j = i; j < name.size(); ++j) {
        key += static_cast<char>(name[j].size());
        // Keys are lowercased, so "PHONE.local" written after "phone.local" becomes a pointer and
        // decodes with the letters of the first writing.
        key += LowerLabel(name[j]);
      }
      if (auto it = suffixes_.find(key); it != suffixes_.end()) {
        // 0xC000 sets the two pointer bits above the 14-bit offset.
        U16(static_cast<uint16_t>(0xC000 | it->second));
        return OkStatus();
      }
      // A pointer holds only 14 bits, so suffixes at higher offsets are not remembered; they are
      // still written in place.
      if (out_.size() < 0x3FFF) suffixes_.emplace(std::move(key), out_.size());
      U8(static_cast<uint8_t>(name[i].size()));
      Bytes(name[i]);
    }
    // The root's zero byte is written only when no pointer ended the name.
    U8(0);
    return OkStatus();
  }

  size_t size() const { return out_.size(); }
  // Overwrites two bytes reserved earlier; at + 1 must already be inside the buffer.
  void PatchU16(size_t at, uint16_t v) {
    out_[at] = static_cast<uint8_t>(v >> 8);
    out_[at + 1] = static_cast<uint8_t>(v);
  }
  // Moves the buffer out; the Writer is not used after this.
  std::vector<uint8_t> Take() { return std::move(out_); }

 private:
  std::vector<uint8_t> out_;
  // Maps a length-prefixed, lowercased suffix key to the offset where that suffix starts.
  std::map<std::string, size_t> suffixes_;
};

// Writes a placeholder rdlength of 0 at length_at, appends the data, then patches the real length.
Status WriteRecord(Writer& w, const Record& rec) {
  if (Status s = w.WriteName(rec.name); !s.ok()) return s;
  w.U16(rec.type);
  w.U16(static_cast<uint16_t>(rec.klass | (rec.cache_flush ? kTopBit : 0)));
  w.U32(rec.ttl);
  const size_t length_at = w.size();
  w.U16(0);
  switch (rec.type) {
    case kTypePtr:
      if (Status s = w.WriteName(rec.target); !s.ok()) return s;
      break;
    case kTypeSrv:
      w.U16(rec.priority);
      w.U16(rec.weight);
      w.U16(rec.port);
      if (Status s = w.WriteName(rec.target); !s.ok()) return s;
      break;
    case kTypeTxt:
      // An empty list becomes one zero-length string, which Decode reads back as one empty string.
      if (rec.txt.empty()) {
        w.U8(0);  // a TXT record holds at least one (empty) string
      }
      for (const std::string& t : rec.txt) {
        if (t.size() > 255) return Error("TXT string longer than 255 bytes");
        w.U8(static_cast<uint8_t>(t.size()));
        w.Bytes(t);
      }
      break;
    // A, AAAA and every other type write rdata as it is; its size is not checked against the type
    // here.
    default: w.Bytes(rec.rdata); break;
  }
  // For example, an A record: after its 4 bytes, size() is length_at + 2 + 4, so rdlength is 4.
  const size_t rdlength = w.size() - length_at - 2;
  // This check runs after the bytes are appended; Encode then returns the error and drops the
  // buffer.
  if (rdlength > 0xFFFF) return Error("record data longer than 65535 bytes");
  w.PatchU16(length_at, static_cast<uint16_t>(rdlength));
  return OkStatus();
}

}  // namespace

// Empty pieces are skipped, so leading, trailing and doubled dots vanish. For example, "a..b."
// gives {"a", "b"}, while "." and "..." give the empty name.
Name ParseName(std::string_view dotted) {
  Name name;
  size_t start = 0;
  while (start < dotted.size()) {
    size_t dot = dotted.find('.', start);
    if (dot == std::string_view::npos) dot = dotted.size();
    if (dot > start) name.emplace_back(dotted.substr(start, dot - start));
    start = dot + 1;
  }
  return name;
}

// The empty name, the root, becomes ".".
std::string NameToString(const Name& name) {
  std::string out;
  for (const std::string& label : name) {
    for (char c : label) {
      if (c == '.' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('.');
  }
  if (out.empty()) out.push_back('.');
  return out;
}

// Compares label by label: the counts, then each label's size, then each byte after Lower.
bool SameName(const Name& a, const Name& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size()) return false;
    for (size_t j = 0; j < a[i].size(); ++j) {
      if (Lower(a[i][j]) != Lower(b[i][j])) return false;
    }
  }
  return true;
}

// The labels of prefix come first, followed by those of suffix.
Name Join(const Name& prefix, const Name& suffix) {
  Name out = prefix;
  out.insert(out.end(), suffix.begin(), suffix.end());
  return out;
}

// ttl and cache_flush are left out. The fields of other types are compared too, so a PTR that
// still carries a port differs from one that does not.
bool Record::SameData(const Record& other) const {
  return type == other.type && klass == other.klass && SameName(name, other.name) &&
         SameName(target, other.target) && priority == other.priority && weight == other.weight &&
         port == other.port && txt == other.txt && rdata == other.rdata;
}

Result<Message> Decode(std::span<const uint8_t> packet) {
  // Because of this check, the unchecked header reads below always succeed.
  if (packet.size() < kHeaderSize) return Error("packet shorter than a DNS header");
  Reader r(packet);
  Message m;
  uint16_t counts[4] = {};
  r.U16(m.id);
  r.U16(m.flags);
  for (uint16_t& c : counts) r.U16(c);

  // The counts only bound the loops; nothing is reserved from them. For example, a header that
  // claims 65535 answers but holds one fails on the second ReadRecord.
  for (uint16_t i = 0; i < counts[0]; ++i) {
    Question q;
    if (Status s = ReadQuestion(r, q); !s.ok()) return s.error();
    m.questions.push_back(std::move(q));
  }
  // The order matches counts[1] to counts[3]: answers, authorities, additionals.
  std::vector<Record>* sections[3] = {&m.answers, &m.authorities, &m.additionals};
  for (int section = 0; section < 3; ++section) {
    for (uint16_t i = 0; i < counts[section + 1]; ++i) {
      Record rec;
      if (Status s = ReadRecord(r, packet, rec); !s.ok()) return s.error();
      sections[section]->push_back(std::move(rec));
    }
  }
  return m;
}

Result<std::vector<uint8_t>> Encode(const Message& message) {
  // Each count must fit the header's 16-bit field.
  if (message.questions.size() > 0xFFFF || message.answers.size() > 0xFFFF ||
      message.authorities.size() > 0xFFFF || message.additionals.size() > 0xFFFF) {
    return Error("too many entries in one section");
  }
  // One Writer for the whole message lets compression reach across questions and every section.
  Writer w;
  w.U16(message.id);
  w.U16(message.flags);
  w.U16(static_cast<uint16_t>(message.questions.size()));
  w.U16(static_cast<uint16_t>(message.answers.size()));
  w.U16(static_cast<uint16_t>(message.authorities.size()));
  w.U16(static_cast<uint16_t>(message.additionals.size()));
  for (const Question& q : message.questions) {
    if (Status s = w.WriteName(q.name); !s.ok()) return s.error();
    w.U16(q.type);
    w.U16(static_cast<uint16_t>(q.klass | (q.unicast_response ? kTopBit : 0)));
  }
  for (const auto* section : {&message.answers, &message.authorities, &message.additionals}) {
    for (const Record& rec : *section) {
      if (Status s = WriteRecord(w, rec); !s.ok()) return s.error();
    }
  }
  return w.Take();
}

}  // namespace ruvo::mdns
