// Fuzzes the decoding half of ProcessRaw: a pushed body becomes a record, a
// point in time and a conversation key, and the record's stored form must
// read back as the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/message.h"
#include "server/message_store.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ruvo::server;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  // A push is repaired, never refused for its text: what it gives is valid
  // UTF-8, and a body that decodes as it is decodes the same.
  auto repaired = DecodePush(raw);
  if (repaired.ok()) {
    Require(ScrubUtf8(repaired->text) == repaired->text &&
            ScrubUtf8(repaired->from) == repaired->from);
  }
  auto decoded = DecodeMessage(raw);
  if (decoded.ok()) Require(repaired.ok() && *repaired == *decoded);
  if (!decoded.ok()) {
    Require(decoded.error().message().starts_with("decode message: "));
    return 0;
  }
  const MessageRecord& pushed = *decoded;

  const Time at = TimeFromMillis(pushed.received_stamp);
  Require(MillisFromTime(at) == pushed.received_stamp);
  const UnixTime split = SplitMillis(pushed.received_stamp);
  Require(split.nanos >= 0 && split.nanos < 1'000'000'000 && split.nanos % 1'000'000 == 0);
  Require(static_cast<__int128>(split.seconds) * 1000 + split.nanos / 1'000'000 ==
          pushed.received_stamp);

  const std::string key = NormalizeNumber(pushed.from);
  Require(key.size() <= pushed.from.size());
  Require(pushed.from.ends_with(key));

  // What RecordMessage would store, read back as GetConversation would.
  const MessageRecord stored{pushed.from, pushed.text, 0, pushed.received_stamp, "", false};
  const std::string form = EncodeMessage(stored);
  for (char c : form)
    Require(c != '<' && c != '>' && c != '&' && static_cast<unsigned char>(c) >= 0x20);
  auto back = DecodeMessage(form);
  Require(back.ok());
  Require(*back == stored);
  Require(EncodeMessage(*back) == form);
  return 0;
}
