#include "server/message.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace ruvo::server {
namespace {

std::string Json(std::string_view text) {
  std::string out;
  AppendJsonString(out, text);
  return out;
}

TEST(EncodeMessage, StoredFormHasEveryKeyInOrderWithZeroValues) {
  EXPECT_EQ(EncodeMessage(MessageRecord{}),
            R"({"from":"","text":"","sentStamp":0,"receivedStamp":0,"sim":"","sent":false})");
  MessageRecord m{.from = "+15551234567",
                  .text = "hi there",
                  .sent_stamp = -7,
                  .received_stamp = INT64_MIN,
                  .sim = "1",
                  .sent = true};
  EXPECT_EQ(EncodeMessage(m), R"({"from":"+15551234567","text":"hi there","sentStamp":-7,)"
                              R"("receivedStamp":-9223372036854775808,"sim":"1","sent":true})");
  m.received_stamp = INT64_MAX;
  EXPECT_NE(EncodeMessage(m).find(R"("receivedStamp":9223372036854775807,)"), std::string::npos);
}

TEST(EncodeMessage, StringEscapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c/", R"("a\"b\\c/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a href=x>&amp;", R"("\u003ca href=x\u003e\u0026amp;")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9|\xE2\x80\xAA", "\"\\u2028|\\u2029|\xE2\x80\xAA\""},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80 \xE4\xBD\xA0", "\"caf\xC3\xA9 \xF0\x9F\x98\x80 \xE4\xBD\xA0\""},
      // Each byte outside valid UTF-8 becomes one replacement escape.
      {"a\xFF"
       "b",
       R"("a\ufffdb")"},
      {"\xC3", R"("\ufffd")"},                                // truncated at the end
      {"\xE2\x82x", R"("\ufffd\ufffdx")"},                    // truncated in the middle
      {"\xC0\xAF", R"("\ufffd\ufffd")"},                      // overlong
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\x80\xBF", R"("\ufffd\ufffd")"},                      // stray continuation bytes
      {"\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},           // U+10FFFF itself is fine
  };
  for (const Case& c : cases) EXPECT_EQ(Json(c.in), c.want) << c.in;
}

TEST(DecodeMessage, RoundTripsEveryEscape) {
  const std::string texts[] = {
      "<b>&</b>",
      "line\nbreak\ttab\r\b\f",
      std::string("nul\x00"
                  "ctl\x1f",
                  8),
      "\xE2\x80\xA8\xE2\x80\xA9",
      "quote\" back\\ slash/",
      "\xF0\x9F\x98\x80 emoji",
  };
  for (const std::string& text : texts) {
    MessageRecord m{.from = "+1555", .text = text, .received_stamp = -1, .sent = true};
    auto back = DecodeMessage(EncodeMessage(m));
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, m);
  }
  // Invalid UTF-8 comes back as U+FFFD per bad byte.
  auto back = DecodeMessage(EncodeMessage(MessageRecord{.text = "a\xFF\xFE"}));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->text, "a\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(DecodeMessage, AcceptedBodies) {
  struct Case {
    std::string body;
    MessageRecord want;
  };
  const Case cases[] = {
      {"null", {}},
      {"{}", {}},
      {" \n{ } \n", {}},
      {R"({"from":"+1555","text":"hi","sentStamp":5,"receivedStamp":-1,"sim":"2","sent":true})",
       {"+1555", "hi", 5, -1, "2", true}},
      // Keys match in any case; an exact match is found first.
      {R"({"FROM":"a","Text":"b","RECEIVEDSTAMP":7,"SeNt":true})", {"a", "b", 0, 7, "", true}},
      // U+017F folds to s, so it matches the s of "sim".
      {"{\"\xC5\xBFim\":\"x\"}", {.sim = "x"}},
      // The last of several keys for one field wins.
      {R"({"from":"a","From":"b"})", {.from = "b"}},
      // Unknown keys are skipped whatever they hold.
      {R"({"x":{"from":"no","a":[1,{"b":2.5}]},"y":1e9,"from":"yes","z":[]})", {.from = "yes"}},
      // null for a field leaves it alone.
      {R"({"from":null,"receivedStamp":null,"sent":null})", {}},
      {R"({"receivedStamp":9223372036854775807})", {.received_stamp = INT64_MAX}},
      {R"({"receivedStamp":-9223372036854775808})", {.received_stamp = INT64_MIN}},
      {R"({"receivedStamp":-0})", {}},
      {R"({"text":"\u003c\ud83d\ude00"})", {.text = "<\xF0\x9F\x98\x80"}},
  };
  for (const Case& c : cases) {
    auto got = DecodeMessage(c.body);
    ASSERT_TRUE(got.ok()) << c.body << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.body;
  }
}

TEST(DecodeMessage, RejectedBodies) {
  struct Case {
    std::string body;
    std::string text;  // expected error text
  };
  const Case cases[] = {
      {R"({"receivedStamp":"1700000000000"})",
       R"(decode message: "receivedStamp" must be a signed 64-bit integer, not a string)"},
      {R"({"receivedStamp":1.5})",
       R"(decode message: "receivedStamp" must be a signed 64-bit integer, not the number 1.5)"},
      {R"({"sentStamp":1e3})",
       R"(decode message: "sentStamp" must be a signed 64-bit integer, not the number 1e3)"},
      {R"({"receivedStamp":9223372036854775808})",
       R"(decode message: "receivedStamp" must be a signed 64-bit integer, not the number 9223372036854775808)"},
      {R"({"ReceivedStamp":true})",
       R"(decode message: "ReceivedStamp" must be a signed 64-bit integer, not a boolean)"},
      {R"({"from":5551234567})",
       R"(decode message: "from" must be a string, not the number 5551234567)"},
      {R"({"text":{"a":1}})", R"(decode message: "text" must be a string, not an object)"},
      {R"({"sent":"true"})", R"(decode message: "sent" must be a boolean, not a string)"},
      {R"({"sim":[1]})", R"(decode message: "sim" must be a string, not an array)"},
      {"[]", "decode message: cannot decode an array into a message record"},
      {"\"x\"", "decode message: cannot decode a string into a message record"},
      {"42", "decode message: cannot decode a number into a message record"},
  };
  for (const Case& c : cases) {
    auto got = DecodeMessage(c.body);
    ASSERT_FALSE(got.ok()) << c.body;
    EXPECT_EQ(got.error().message(), c.text);
  }
  // Malformed JSON: the text comes from the parser, the prefix is ours.
  for (std::string body : {"", "{", "{\"from\":\"a\"} x", "{'from':1}", "{\"text\":\"\xFF\"}", "nul",
                           "{\"from\":\"a\",}", "2026-12-16 log line"}) {
    auto got = DecodeMessage(body);
    ASSERT_FALSE(got.ok()) << body;
    EXPECT_TRUE(got.error().message().starts_with("decode message: ")) << got.error().message();
    EXPECT_EQ(got.error().message().find("[json.exception"), std::string::npos);
  }
}

// A phone's text that is not valid UTF-8 is repaired, never refused: each
// bad byte and each unpaired surrogate escape becomes U+FFFD, and what is
// valid (pairs, escaped backslashes) stays as it was.
TEST(DecodePush, RepairsInvalidTextInsteadOfRefusingIt) {
  const std::string bad = "\xEF\xBF\xBD";  // U+FFFD
  const struct {
    std::string text_json;  // the "text" value as pushed, quotes included
    std::string text;       // as decoded
  } cases[] = {
      {"\"a\xFF"
       "b\"",
       "a" + bad + "b"},
      {"\"\xC3\"", bad},                      // a sequence cut short
      {"\"\xED\xA0\x80\"", bad + bad + bad},  // a surrogate in raw UTF-8
      {R"("x\ud800y")", "x" + bad + "y"},
      {R"("\udc00")", bad},
      {R"("\ud800\ud800\udc00")", bad + "\xF0\x90\x80\x80"},  // a lone one, then a pair
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\\ud800")", "\\ud800"},  // an escaped backslash, then letters
      {R"("\ud800")", bad},         // at the very end
  };
  for (const auto& c : cases) {
    const std::string body = R"({"from":"555","text":)" + c.text_json + R"(,"receivedStamp":1})";
    auto m = DecodePush(body);
    ASSERT_TRUE(m.ok()) << c.text_json << ": " << m.error().message();
    EXPECT_EQ(m->text, c.text) << c.text_json;
    EXPECT_EQ(m->received_stamp, 1);
  }
  // Stored records stay strict, and malformed JSON is still refused.
  EXPECT_FALSE(DecodeMessage(R"({"text":"\ud800"})").ok());
  EXPECT_FALSE(DecodePush(R"({"text":"\ud800)").ok());
  EXPECT_FALSE(DecodePush(R"({"text":"\u12"})").ok());
}

TEST(Time, SplitMillisUsesFlooredDivision) {
  struct Case {
    int64_t ms;
    UnixTime want;
  };
  const Case cases[] = {
      {0, {0, 0}},
      {-1, {-1, 999'000'000}},
      {1, {0, 1'000'000}},
      {-1000, {-1, 0}},
      {-1001, {-2, 999'000'000}},
      {1'700'000'000'123, {1'700'000'000, 123'000'000}},
      {INT64_MIN, {INT64_MIN / 1000 - 1, 192'000'000}},
      {INT64_MAX, {INT64_MAX / 1000, 807'000'000}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitMillis(c.ms), c.want) << c.ms;
}

TEST(Time, ClockReadingsDropTheSubMillisecondPartTowardsThePast) {
  using std::chrono::nanoseconds;
  using std::chrono::system_clock;
  EXPECT_EQ(MillisFromTime(TimeFromClock(system_clock::time_point(nanoseconds(1'999'999)))), 1);
  EXPECT_EQ(MillisFromTime(TimeFromClock(system_clock::time_point(nanoseconds(-1)))), -1);
  EXPECT_EQ(MillisFromTime(TimeFromClock(system_clock::time_point(nanoseconds(-1'000'000)))), -1);
  EXPECT_EQ(MillisFromTime(TimeFromMillis(INT64_MIN)), INT64_MIN);
}

}  // namespace
}  // namespace ruvo::server
