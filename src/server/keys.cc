// The conversation key and the record key: pure byte functions, kept apart
// from the store so that the push decoder's fuzzer can use them without the
// engine.
#include "server/message_store.h"

namespace ruvo::server {

std::string NormalizeNumber(std::string_view number) {
  if (number.starts_with("+1")) return std::string(number.substr(2));
  if (!number.starts_with("+") && number.size() == 11) return std::string(number.substr(1));
  return std::string(number);
}

std::string RecordKey(uint64_t seq) {
  std::string key(8, '\0');
  for (int i = 7; i >= 0; --i) {
    key[i] = static_cast<char>(seq & 0xFF);
    seq >>= 8;
  }
  return key;
}

std::optional<uint64_t> SequenceOfKey(std::string_view key) {
  if (key.size() != 8) return std::nullopt;
  uint64_t seq = 0;
  for (const unsigned char c : key) seq = seq << 8 | c;
  return seq;
}

}  // namespace ruvo::server
