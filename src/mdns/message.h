// DNS messages as multicast DNS uses them: the wire codec.
//
// Decode is the only code that reads packets from the network. It checks
// every length against the buffer, follows only compression pointers that
// point before themselves, caps names at 255 bytes and labels at 63, and
// never trusts the section counts for allocation: a count that promises more
// records than the packet holds is an error. Backward pointers alone do not
// rule out a loop (a label may lead forward onto the pointer that led to it
// again); what ends every walk is the cap of 128 pointers followed in one
// name, and the 255-byte cap, which a loop through labels soon exceeds.
//
// Encode compresses names and produces at most what Decode accepts.
//
// Pure functions over byte buffers, no I/O; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace ruvo::mdns {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypePtr = 12;
inline constexpr uint16_t kTypeTxt = 16;
inline constexpr uint16_t kTypeAaaa = 28;
inline constexpr uint16_t kTypeSrv = 33;
inline constexpr uint16_t kTypeNsec = 47;
inline constexpr uint16_t kTypeAny = 255;
inline constexpr uint16_t kClassIn = 1;
inline constexpr uint16_t kClassAny = 255;

inline constexpr uint16_t kFlagResponse = 0x8000;       // QR
inline constexpr uint16_t kFlagAuthoritative = 0x0400;  // AA
inline constexpr uint16_t kFlagOpcode = 0x7800;         // the kind of message; 0 is a standard query
inline constexpr uint16_t kFlagRcode = 0x000F;          // the response code; 0 is no error

inline constexpr size_t kMaxNameLength = 255;  // encoded, with the length bytes
inline constexpr size_t kMaxLabelLength = 63;

// A domain name as its labels, without the root. Labels are raw bytes: an
// instance label may hold dots and spaces.
using Name = std::vector<std::string>;

// "_http._tcp.local." -> {"_http", "_tcp", "local"}. Splits at every dot; no
// escapes (the service and domain names this program uses have none).
Name ParseName(std::string_view dotted);
// Labels joined with dots and a trailing dot; dots and backslashes inside a
// label are escaped with a backslash.
std::string NameToString(const Name& name);
// ASCII case-insensitive comparison, as DNS compares names.
bool SameName(const Name& a, const Name& b);
// `name` with `suffix` appended.
Name Join(const Name& prefix, const Name& suffix);

struct Question {
  Name name;
  uint16_t type = 0;
  uint16_t klass = kClassIn;      // without the unicast-response bit
  bool unicast_response = false;  // the QU bit (top bit of the class)
};

struct Record {
  Name name;
  uint16_t type = 0;
  uint16_t klass = kClassIn;  // without the cache-flush bit
  bool cache_flush = false;   // the top bit of the class
  uint32_t ttl = 0;

  // Decoded data, by type. Other types keep only `rdata`.
  Name target;                                  // PTR: the pointed-to name; SRV: the host
  uint16_t priority = 0, weight = 0, port = 0;  // SRV
  std::vector<std::string> txt;                 // TXT: its strings
  std::vector<uint8_t> rdata;                   // A: 4 bytes, AAAA: 16 bytes, other: raw

  // Same name, type, class and data (TTL and cache-flush aside).
  bool SameData(const Record& other) const;
};

struct Message {
  uint16_t id = 0;
  uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;

  bool is_response() const { return (flags & kFlagResponse) != 0; }
};

Result<Message> Decode(std::span<const uint8_t> packet);

// Fails only for names or TXT strings that cannot be encoded (a label over 63
// bytes, a name over 255, a TXT string over 255).
Result<std::vector<uint8_t>> Encode(const Message& message);

}  // namespace ruvo::mdns
