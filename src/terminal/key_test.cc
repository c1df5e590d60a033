/*
 * Tests KeyDecoder through Feed, Poll and Deadline, using synthetic time points, so no real clock
 * or terminal is involved. A table test feeds each byte string at one instant and polls once at
 * the escape time-out. It compares readable names first, then the whole events. The other tests
 * drive timing: the exact deadline, sequences and UTF-8 split across reads, and a remainder timed
 * from its own arrival. They also cover pastes split across reads and over the cap, and an
 * overlong control sequence that must not stall later input.
 */
#include "terminal/key.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ruvo::terminal {
namespace {

using Clock = KeyDecoder::Clock;

// Feeds `bytes` at t0 and, when `timeout`, polls once the Escape time-out
// has passed.
std::vector<KeyEvent> DecodeAll(std::string_view bytes, bool timeout = true) {
  // A fresh decoder for each call keeps cases independent.
  KeyDecoder d;
  const Clock::time_point t0{};
  std::vector<KeyEvent> keys = d.Feed(bytes, t0);
  if (timeout) {
    // Polls exactly at the deadline, which the decoder treats as reached.
    for (const KeyEvent& k : d.Poll(t0 + KeyDecoder::kEscapeTimeout)) keys.push_back(k);
  }
  return keys;
}

std::string Names(const std::vector<KeyEvent>& keys) {
  std::string out;
  for (const KeyEvent& k : keys) {
    if (!out.empty()) out += " ";
    out += KeyName(k);
  }
  return out;
}

struct Case {
  const char* name;
  std::string bytes;
  std::vector<KeyEvent> want;
};

// Includes "unfinished paste never becomes keys": even after the poll it yields nothing, because
// Poll returns early inside a paste.
TEST(KeyDecoderTest, BytesToKeys) {
  using K = KeyEvent;
  const Case cases[] = {
      {"tab", "\t", {K::Named(Key::kTab)}},
      {"enter", "\r", {K::Named(Key::kEnter)}},
      {"ctrl-c", "\x03", {K::Named(Key::kCtrlC, kModCtrl)}},
      {"ctrl-a", "\x01", {K::Named(Key::kCtrlA, kModCtrl)}},
      {"ctrl-space", std::string(1, '\0'), {K::Named(Key::kCtrlSpace, kModCtrl)}},
      {"backspace del", "\x7f", {K::Named(Key::kBackspace2)}},
      {"backspace bs", "\x08", {K::Named(Key::kBackspace)}},
      {"lone escape", "\x1b", {K::Named(Key::kEscape)}},
      {"backtab", "\x1b[Z", {K::Named(Key::kBacktab)}},
      {"up", "\x1b[A", {K::Named(Key::kUp)}},
      {"down", "\x1b[B", {K::Named(Key::kDown)}},
      {"right", "\x1b[C", {K::Named(Key::kRight)}},
      {"left", "\x1b[D", {K::Named(Key::kLeft)}},
      {"up ss3", "\x1bOA", {K::Named(Key::kUp)}},
      {"home csi", "\x1b[H", {K::Named(Key::kHome)}},
      {"home tilde", "\x1b[1~", {K::Named(Key::kHome)}},
      {"home ss3", "\x1bOH", {K::Named(Key::kHome)}},
      {"end csi", "\x1b[F", {K::Named(Key::kEnd)}},
      {"end tilde", "\x1b[4~", {K::Named(Key::kEnd)}},
      {"page up", "\x1b[5~", {K::Named(Key::kPgUp)}},
      {"page down", "\x1b[6~", {K::Named(Key::kPgDn)}},
      {"delete", "\x1b[3~", {K::Named(Key::kDelete)}},
      {"f1", "\x1bOP", {K::Named(Key::kF1)}},
      {"f5", "\x1b[15~", {K::Named(Key::kF5)}},
      {"ctrl-right", "\x1b[1;5C", {K::Named(Key::kRight, kModCtrl)}},
      {"shift-up", "\x1b[1;2A", {K::Named(Key::kUp, kModShift)}},
      {"alt-x", "\x1bx", {K::Char('x', kModAlt)}},
      {"alt-enter", "\x1b\r", {K::Named(Key::kEnter, kModAlt)}},
      {"alt-up", "\x1b\x1b[A", {K::Named(Key::kUp, kModAlt)}},
      {"alt-escape", "\x1b\x1b", {K::Named(Key::kEscape, kModAlt)}},
      {"alt-multibyte", "\x1b\xc3\xa9", {K::Char(U'é', kModAlt)}},
      {"ascii", "a1 ", {K::Char('a'), K::Char('1'), K::Char(' ')}},
      {"two-byte utf8", "\xc3\xa9", {K::Char(U'é')}},
      {"three-byte utf8", "\xe4\xb8\xad", {K::Char(U'中')}},
      {"four-byte utf8", "\xf0\x9f\x98\x80", {K::Char(U'😀')}},
      {"invalid byte dropped",
       "a\xff"
       "b",
       {K::Char('a'), K::Char('b')}},
      {"overlong dropped",
       "\xc0\xaf"
       "b",
       {K::Char('b')}},
      {"c1 as utf8 dropped",
       "\xc2\x9b"
       "b",
       {K::Char('b')}},
      {"truncated utf8 at timeout", "\xe4\xb8", {}},
      {"unknown csi dropped", "\x1b[99Xa", {K::Char('a')}},
      {"mouse report dropped", "\x1b[<0;10;5Ma", {K::Char('a')}},
      {"paste",
       "a\x1b[200~x\ry\x1b[A\x03\x1b[201~b",
       {K::Char('a'), K::Paste("x\ry\x1b[A\x03"), K::Char('b')}},
      {"empty paste", "\x1b[200~\x1b[201~", {K::Paste("")}},
      {"lone paste end dropped", "\x1b[201~x", {K::Char('x')}},
      {"unfinished paste never becomes keys", "\x1b[200~abc\x1b[20", {}},
      {"focus in", "\x1b[I", {K::Named(Key::kFocusIn)}},
      {"focus out", "\x1b[Oa", {K::Named(Key::kFocusOut), K::Char('a')}},
      {"unfinished csi at timeout", "\x1b[", {K::Char('[', kModAlt)}},
      {"escape then keys",
       "\x1b[A\x1b[B\r",
       {K::Named(Key::kUp), K::Named(Key::kDown), K::Named(Key::kEnter)}},
  };
  for (const Case& c : cases) {
    // Comparing names first makes a failure print readable keys. The second check also compares
    // fields such as the paste text.
    EXPECT_EQ(Names(DecodeAll(c.bytes)), Names(c.want)) << c.name;
    EXPECT_EQ(DecodeAll(c.bytes), c.want) << c.name;
  }
}

TEST(KeyDecoderTest, EscapeWaitsExactlyForTheTimeout) {
  KeyDecoder d;
  const Clock::time_point t0 = Clock::time_point{} + std::chrono::seconds(5);
  EXPECT_TRUE(d.Feed("\x1b", t0).empty());
  ASSERT_TRUE(d.Deadline().has_value());
  EXPECT_EQ(*d.Deadline(), t0 + KeyDecoder::kEscapeTimeout);
  // One nanosecond before the deadline nothing comes out.
  EXPECT_TRUE(d.Poll(t0 + KeyDecoder::kEscapeTimeout - std::chrono::nanoseconds(1)).empty());
  EXPECT_EQ(d.Poll(t0 + KeyDecoder::kEscapeTimeout), std::vector{KeyEvent::Named(Key::kEscape)});
  // Once Poll has emptied pending_, there is no deadline.
  EXPECT_FALSE(d.Deadline().has_value());
}

TEST(KeyDecoderTest, SequenceSplitAcrossReadsBeforeTimeout) {
  KeyDecoder d;
  const Clock::time_point t0{};
  EXPECT_TRUE(d.Feed("\x1b", t0).empty());
  // "[" consumes none of the one earlier byte, so the deadline stays at t0+50ms and the Feed of
  // "A" at 20ms is in time.
  EXPECT_TRUE(d.Feed("[", t0 + std::chrono::milliseconds(10)).empty());
  EXPECT_EQ(d.Feed("A", t0 + std::chrono::milliseconds(20)), std::vector{KeyEvent::Named(Key::kUp)});
  // UTF-8 split in the middle of a character.
  EXPECT_TRUE(d.Feed("\xe4", t0).empty());
  EXPECT_EQ(d.Feed("\xb8\xad", t0), std::vector{KeyEvent::Char(U'中')});
}

TEST(KeyDecoderTest, RemainderWaitsFromWhenItArrived) {
  // "a" then a lone Escape arriving later: the Escape's time-out counts from
  // its own arrival, not from the earlier bytes.
  KeyDecoder d;
  const Clock::time_point t0{};
  EXPECT_EQ(d.Feed("a", t0), std::vector{KeyEvent::Char('a')});
  const auto t1 = t0 + std::chrono::seconds(1);
  // 'b' comes out at once; the ESC waits. pending_ was empty, so its clock starts at t1.
  EXPECT_TRUE(d.Feed("b\x1b", t1).size() == 1);
  EXPECT_TRUE(d.Poll(t1 + KeyDecoder::kEscapeTimeout / 2).empty());
  EXPECT_EQ(d.Poll(t1 + KeyDecoder::kEscapeTimeout), std::vector{KeyEvent::Named(Key::kEscape)});
}

TEST(KeyDecoderTest, PasteSplitAcrossReads) {
  // The end marker split over three reads, and a paste that outgrows the
  // cap: what fits is kept, the keys after the end marker still come.
  KeyDecoder d;
  const Clock::time_point t0{};
  // A partial start marker waits as an unfinished CSI.
  EXPECT_TRUE(d.Feed("\x1b[20", t0).empty());
  // The start marker completes and "one" goes into the paste. The trailing ESC is held as a
  // possible start of the end marker.
  EXPECT_TRUE(d.Feed("0~one\x1b", t0).empty());
  EXPECT_FALSE(d.Deadline().has_value());  // a paste waits for its end
  // Ten seconds later still nothing comes out, because a paste never ends on time alone.
  EXPECT_TRUE(d.Poll(t0 + std::chrono::seconds(10)).empty());
  EXPECT_TRUE(d.Feed("[20", t0).empty());
  EXPECT_EQ(d.Feed("1~z", t0), (std::vector{KeyEvent::Paste("one"), KeyEvent::Char('z')}));

  const std::string big(KeyDecoder::kMaxPaste + 10, 'p');
  // The paste exceeds kMaxPaste by 10 bytes; those 10 bytes are dropped.
  EXPECT_TRUE(d.Feed("\x1b[200~" + big, t0).empty());
  const std::vector<KeyEvent> keys = d.Feed("\x1b[201~\r", t0);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].text.size(), KeyDecoder::kMaxPaste);
  EXPECT_EQ(keys[1], KeyEvent::Named(Key::kEnter));
}

TEST(KeyDecoderTest, OverlongSequenceIsNotBufferedForever) {
  // A control sequence that never ends must not swallow the keys after it.
  KeyDecoder d;
  // DecodeCsi drops 32 bytes per pass. The remaining digits each decode as characters, and 'x'
  // comes last.
  const std::string junk = "\x1b[" + std::string(1000, '1') + "x";
  const std::vector<KeyEvent> keys = d.Feed(junk, Clock::time_point{});
  ASSERT_FALSE(keys.empty());
  EXPECT_EQ(keys.back(), KeyEvent::Char('x'));
  // Nothing is left pending afterwards.
  EXPECT_FALSE(d.Deadline().has_value());
}

}  // namespace
}  // namespace ruvo::terminal
