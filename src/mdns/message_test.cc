/*
 * Tests the codec. Round trips through Encode and Decode check that fields survive and names are
 * compressed. Packets built byte by byte check that Decode rejects each kind of malformed input
 * and follows backward pointers. Ptr and SampleResponse build messages, while Header, Cat and
 * Fixed assemble raw packets.
 */
#include "mdns/message.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

namespace ruvo::mdns {
namespace {

using Bytes = std::vector<uint8_t>;

// Class IN and no cache-flush bit, the Record defaults.
Record Ptr(const std::string& name, const std::string& target, uint32_t ttl = 120) {
  Record r;
  r.name = ParseName(name);
  r.type = kTypePtr;
  r.ttl = ttl;
  r.target = ParseName(target);
  return r;
}

Message SampleResponse() {
  Message m;
  m.flags = kFlagResponse | kFlagAuthoritative;
  // The target "x" is replaced next with a label holding a dot and a space, checking that labels
  // travel as raw bytes.
  Record ptr = Ptr("_http._tcp.local.", "x");
  ptr.target = {"Phone.with dots", "_http", "_tcp", "local"};
  m.answers.push_back(ptr);
  Record srv;
  // The SRV owner repeats the PTR target, so the encoder can point back at it.
  srv.name = ptr.target;
  srv.type = kTypeSrv;
  srv.cache_flush = true;
  srv.ttl = 120;
  srv.priority = 1;
  srv.weight = 2;
  srv.port = 8090;
  srv.target = ParseName("phone.local.");
  m.additionals.push_back(srv);
  // Copies the SRV, then clears the SRV fields, because SameData compares them as well.
  Record txt = srv;
  txt.type = kTypeTxt;
  txt.target.clear();
  txt.priority = txt.weight = txt.port = 0;
  txt.txt = {"a=1", "", "path=/send"};
  m.additionals.push_back(txt);
  Record a;
  // The upper-case owner matches the SRV target "phone.local." once lowercased, so it is
  // compressed into a pointer. SameData ignores letter case, so the check still passes.
  a.name = ParseName("PHONE.local.");
  a.type = kTypeA;
  a.cache_flush = true;
  a.ttl = 120;
  a.rdata = {10, 231, 0, 2};
  m.additionals.push_back(a);
  Record aaaa = a;
  aaaa.type = kTypeAaaa;
  aaaa.rdata = Bytes(16, 0);
  aaaa.rdata[0] = 0xfd;
  aaaa.rdata[15] = 2;
  m.additionals.push_back(aaaa);
  Question q{ParseName("_http._tcp.local."), kTypePtr, kClassIn, true};
  m.questions.push_back(q);
  return m;
}

TEST(MdnsMessage, RoundTripKeepsEveryFieldAndCompressesNames) {
  Message m = SampleResponse();
  auto bytes = Encode(m);
  ASSERT_TRUE(bytes.ok()) << bytes.error().message();
  auto back = Decode(*bytes);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->flags, m.flags);
  ASSERT_EQ(back->questions.size(), 1u);
  EXPECT_TRUE(back->questions[0].unicast_response);
  EXPECT_EQ(back->questions[0].klass, kClassIn);
  ASSERT_EQ(back->answers.size(), 1u);
  ASSERT_EQ(back->additionals.size(), 4u);
  EXPECT_TRUE(back->answers[0].SameData(m.answers[0]));
  EXPECT_EQ(back->answers[0].target[0], "Phone.with dots");
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(back->additionals[i].SameData(m.additionals[i])) << i;
    // All four additionals set cache_flush, so each must come back with it.
    EXPECT_TRUE(back->additionals[i].cache_flush) << i;
    EXPECT_EQ(back->additionals[i].ttl, 120u);
  }
  EXPECT_EQ(back->additionals[0].port, 8090);
  EXPECT_EQ(back->additionals[1].txt, (std::vector<std::string>{"a=1", "", "path=/send"}));
  // "_http._tcp.local" is written once, then pointed to; "phone.local" too,
  // whatever the letter case.
  EXPECT_LT(bytes->size(), 200u);
}

// {"a","b"} is written first. Its suffix key is 1 a 1 b, while the single label "a\0b" gives 3 a 0
// b, so the second name is not wrongly turned into a pointer.
TEST(MdnsMessage, CompressionDoesNotConfuseALabelHoldingAZeroByteWithTwoLabels) {
  Message m;
  m.answers.push_back(Ptr("a.b.", "x."));
  Record tricky = Ptr("x.", "x.");
  tricky.name = {std::string("a\0b", 3)};
  m.answers.push_back(tricky);
  auto bytes = Encode(m);
  ASSERT_TRUE(bytes.ok());
  auto back = Decode(*bytes);
  ASSERT_TRUE(back.ok()) << back.error().message();
  ASSERT_EQ(back->answers.size(), 2u);
  EXPECT_EQ(back->answers[1].name, tricky.name);
}

TEST(MdnsMessage, EmptyTxtListIsOneEmptyString) {
  Message m;
  Record txt;
  txt.name = ParseName("ruvo._http._tcp.local.");
  txt.type = kTypeTxt;
  m.answers.push_back(txt);
  auto bytes = Encode(m);
  ASSERT_TRUE(bytes.ok());
  // The TXT record is the last thing written, so its data ends the packet.
  EXPECT_EQ(bytes->back(), 0);                // the single empty string
  EXPECT_EQ((*bytes)[bytes->size() - 2], 1);  // rdlength 1
}

TEST(MdnsMessage, EncodeRefusesNamesTheWireCannotCarry) {
  Message m;
  // A label of 64 bytes, one over the 63 limit.
  m.questions.push_back({{std::string(64, 'a'), "local"}, kTypePtr, kClassIn, false});
  EXPECT_FALSE(Encode(m).ok());
  Name long_name(5, std::string(60, 'b'));  // 5 * 61 + 1 > 255
  m.questions[0].name = long_name;
  EXPECT_FALSE(Encode(m).ok());
}

// The id is 0 and the flags bytes 0x84 0x00 give 0x8400, kFlagResponse | kFlagAuthoritative.
Bytes Header(uint16_t qd, uint16_t an, uint16_t ns = 0, uint16_t ar = 0) {
  return {0,
          0,
          0x84,
          0,
          uint8_t(qd >> 8),
          uint8_t(qd),
          uint8_t(an >> 8),
          uint8_t(an),
          uint8_t(ns >> 8),
          uint8_t(ns),
          uint8_t(ar >> 8),
          uint8_t(ar)};
}

// Concatenates the parts in order.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// type, class, ttl, rdlength
Bytes Fixed(uint16_t type, uint16_t rdlength) {
  // Class 1 (IN), a TTL of 120, and the given rdlength.
  return {uint8_t(type >> 8),     uint8_t(type),    0, 1, 0, 0, 0, 120,
          uint8_t(rdlength >> 8), uint8_t(rdlength)};
}

TEST(MdnsMessage, DecodeRejectsMalformedPackets) {
  const Bytes local = {5, 'l', 'o', 'c', 'a', 'l', 0};
  Bytes many_labels;  // 130 one-byte labels: over 255 bytes encoded
  for (int i = 0; i < 130; ++i) many_labels.insert(many_labels.end(), {1, 'x'});
  many_labels.push_back(0);
  // A long name whose labels each sit behind their own backward pointer,
  // laid out in the data of an opaque record that a second record points into.
  Bytes chain = Cat({Header(0, 2), local, Fixed(99, 0)});
  // The offset of the opaque record's data; its rdlength is patched once the chain is built.
  const size_t data_at = chain.size();
  // The name "x" sits at data_at.
  chain.insert(chain.end(), {1, 'x', 0});
  for (int i = 0; i < 130; ++i) {
    size_t here = chain.size();
    // Each step is the label "y" followed by a pointer to the step before, 4 bytes apart. For
    // example, step 0 at data_at + 3 points to "x" at data_at, and step 1 at data_at + 7 points to
    // data_at + 3.
    uint16_t prev = static_cast<uint16_t>(i == 0 ? data_at : here - 4);
    chain.insert(chain.end(), {1, 'y', uint8_t(0xC0 | (prev >> 8)), uint8_t(prev)});
  }
  // Walking from the last step gives 130 "y" labels and an "x". The 128th label pushes the length
  // to 257 and fails, after only 127 pointers.
  const uint16_t last = static_cast<uint16_t>(chain.size() - 4);
  const size_t data_length = chain.size() - data_at;
  // Patches the opaque record's rdlength now that the chain's size is known.
  chain[data_at - 2] = uint8_t(data_length >> 8);
  chain[data_at - 1] = uint8_t(data_length);
  Bytes chain_question =
      Cat({chain, {uint8_t(0xC0 | (last >> 8)), uint8_t(last)}, Fixed(kTypeA, 4), {1, 2, 3, 4}});
  Bytes chain_short = chain;  // the same data with a name of 3 labels is fine
  // This points at step 0, which gives "y" and then, through a pointer, "x".
  chain_short.insert(chain_short.end(),
                     {uint8_t(0xC0 | ((data_at + 3) >> 8)), uint8_t(data_at + 3)});
  {
    Bytes ok = Cat({chain_short, Fixed(kTypeA, 4), {1, 2, 3, 4}});
    auto decoded = Decode(ok);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    // The second answer is the record whose name points into the chain.
    EXPECT_EQ(NameToString(decoded->answers[1].name), "y.x.");
  }

  struct Case {
    const char* what;
    Bytes packet;
  } cases[] = {
      {"empty", {}},
      {"short header", {0, 0, 0x84, 0, 0, 1}},
      {"self-pointing compression", Cat({Header(1, 0), {0xC0, 12, 0, 12, 0, 1}})},
      {"forward pointer", Cat({Header(1, 0), {0xC0, 14, 0xC0, 12, 0, 12, 0, 1}})},
      {"pointer past the end", Cat({Header(1, 0), {0xC0}})},
      {"label past the end", Cat({Header(1, 0), {9, 'a', 'b'}})},
      {"reserved label type", Cat({Header(1, 0), {0x40, 'a', 0, 0, 12, 0, 1}})},
      {"name over 255 bytes", Cat({Header(1, 0), many_labels, {0, 12, 0, 1}})},
      {"name over 255 bytes through pointers", chain_question},
      {"question count lies", Cat({Header(3, 0), local, {0, 12, 0, 1}})},
      {"answer count lies", Cat({Header(0, 65535), local, Fixed(kTypeA, 4), {1, 2, 3, 4}})},
      {"truncated record header", Cat({Header(0, 1), local, {0, 1, 0}})},
      {"truncated record data", Cat({Header(0, 1), local, Fixed(kTypeA, 4), {1, 2}})},
      {"A record of 3 bytes", Cat({Header(0, 1), local, Fixed(kTypeA, 3), {1, 2, 3}})},
      {"AAAA record of 4 bytes", Cat({Header(0, 1), local, Fixed(kTypeAaaa, 4), {1, 2, 3, 4}})},
      {"TXT string past its record",
       Cat({Header(0, 1), local, Fixed(kTypeTxt, 3), {5, 'a', 'b'}, local})},
      {"SRV shorter than its fixed part",
       Cat({Header(0, 1), local, Fixed(kTypeSrv, 4), {0, 0, 0, 0}})},
      {"PTR name running past rdlength",
       Cat({Header(0, 1), local, Fixed(kTypePtr, 2), {5, 'l', 'o', 'c', 'a', 'l', 0}})},
  };
  // Each case must fail to decode.
  for (const Case& c : cases) {
    auto decoded = Decode(c.packet);
    EXPECT_FALSE(decoded.ok()) << c.what;
  }
}

// The PTR's name is a bare pointer to offset 12. Its target is one label ended by the same
// pointer.
TEST(MdnsMessage, DecodeFollowsBackwardPointersIntoEarlierRecords) {
  // question "_http._tcp.local", answer PTR whose name points at it and whose
  // target is "RestSMS" + pointer.
  Bytes p = Cat({Header(1, 1),
                 {5, '_', 'h', 't', 't', 'p', 4, '_', 't', 'c', 'p', 5, 'l', 'o', 'c', 'a', 'l', 0},
                 {0, 12, 0, 1},
                 {0xC0, 12},
                 Fixed(kTypePtr, 10),
                 {7, 'R', 'e', 's', 't', 'S', 'M', 'S', 0xC0, 12}});
  auto m = Decode(p);
  ASSERT_TRUE(m.ok()) << m.error().message();
  ASSERT_EQ(m->answers.size(), 1u);
  EXPECT_EQ(NameToString(m->answers[0].name), "_http._tcp.local.");
  EXPECT_EQ(NameToString(m->answers[0].target), "RestSMS._http._tcp.local.");
}

TEST(MdnsMessage, NamesCompareWithoutLetterCase) {
  EXPECT_TRUE(SameName(ParseName("RestSMS.local."), ParseName("restsms.LOCAL")));
  EXPECT_FALSE(SameName(ParseName("RestSMS2.local."), ParseName("RestSMS.local.")));
  // A dot inside a label becomes "\." and a backslash becomes "\\".
  EXPECT_EQ(NameToString({"a.b", "c\\d"}), "a\\.b.c\\\\d.");
}

}  // namespace
}  // namespace ruvo::mdns
