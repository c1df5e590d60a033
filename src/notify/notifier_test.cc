/*
 * Tests the notify module: how ForMessage cleans and cuts text, EscapeMarkup, ParseMode, and
 * Notifier in each mode. The desktop tests run against testing::NotificationServer, a private
 * dbus-daemon with a Python server that writes every call it serves to a file, and they skip when
 * that setup is not installed. FakeAlerts stands in for the terminal and records whatever the
 * fallback path hands it. The failure tests stop or freeze the server, then poll desktop_active
 * until the Notifier falls back. They check alerts only after the inner block closes, because the
 * Notifier's destructor joins the worker and flushes the queue.
 */
#include "notify/notifier.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "notify/test_bus.h"
#include "tests/support/log_capture.h"

namespace ruvo::notify {
namespace {

// Records what the notifier asked of the terminal.
struct FakeAlerts : TerminalAlerts {
  // The Notifier calls these only on the test thread, from Notify or from its destructor's flush,
  // so the plain vector and counter need no lock.
  void Notify(const Notification& n) override { notifications.push_back(n); }
  void Bell() override { ++bells; }
  std::vector<Notification> notifications;
  int bells = 0;
};

using ::ruvo::testing::LogCapture;

TEST(ForMessageTest, KeepsTheFirstLineAsPlainSafeText) {
  // For the last case, 198 'x' plus two 2-byte characters make 202 bytes, which is over 200. The
  // cut then lands at 200 - 3 = 197, on an 'x' rather than a continuation byte, so 197 bytes plus
  // the 3-byte ellipsis give exactly 200.
  const struct {
    std::string text, body;
  } cases[] = {
      {"hello", "hello"},
      {"first line\nsecond line", "first line"},
      {"first\r\nsecond", "first"},
      {"\nstarts with a break", ""},
      {"tab\there", "tab here"},
      {"\x1b]0;title\x07 bell \x9b", "\xEF\xBF\xBD]0;title\xEF\xBF\xBD bell \xEF\xBF\xBD"},
      {"bad \xff\xfe utf-8", "bad \xEF\xBF\xBD\xEF\xBF\xBD utf-8"},
      {"<b>markup</b> & co", "<b>markup</b> & co"},  // escaped only for a server that reads markup
      {std::string(kMaxBodyBytes, 'x'), std::string(kMaxBodyBytes, 'x')},
      {std::string(kMaxBodyBytes - 2, 'x') + "\xC3\xBC\xC3\xBC",
       std::string(kMaxBodyBytes - 3, 'x') + "\xE2\x80\xA6"},
  };
  for (const auto& c : cases) {
    Notification n = ForMessage("Jane Doe", c.text);
    EXPECT_EQ(n.summary, "Jane Doe");
    EXPECT_EQ(n.body, c.body) << c.text;
    // The ellipsis counts toward the limit, so even a cut body stays within kMaxBodyBytes.
    EXPECT_LE(n.body.size(), kMaxBodyBytes);
  }
  // The summary goes through the same cleaning, so a number cannot carry an escape sequence to the
  // terminal.
  EXPECT_EQ(ForMessage("+1555\x1b[2J", "x").summary, "+1555\xEF\xBF\xBD[2J");
}

TEST(ForMessageTest, EscapeMarkupReplacesEveryMarkupCharacter) {
  EXPECT_EQ(EscapeMarkup("<a href='x'>\"Tom & Jerry\"</a>"),
            "&lt;a href=&apos;x&apos;&gt;&quot;Tom &amp; Jerry&quot;&lt;/a&gt;");
  // Escaping an existing entity escapes its '&' again, so a body must be escaped only once; the
  // worker does this, and only for a server that reads markup.
  EXPECT_EQ(EscapeMarkup("&amp;"), "&amp;amp;");
}

TEST(ParseModeTest, KnowsTheFourModes) {
  EXPECT_EQ(*ParseMode("desktop"), Mode::kDesktop);
  EXPECT_EQ(*ParseMode("terminal"), Mode::kTerminal);
  EXPECT_EQ(*ParseMode("bell"), Mode::kBell);
  EXPECT_EQ(*ParseMode("off"), Mode::kOff);
  // Matching is exact and case-sensitive.
  Result<Mode> bad = ParseMode("Desktop");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "notify must be one of [desktop terminal bell off], and Desktop was not");
}

TEST(NotifierTest, TerminalBellAndOffNeverTouchTheBus) {
  const Notification n{"Jane", "hi"};
  FakeAlerts terminal, bell, off;
  // Non-desktop modes start no worker, so each temporary acts at once on its own FakeAlerts and is
  // destroyed without waiting.
  Notifier(Mode::kTerminal, terminal).Notify(n);
  Notifier(Mode::kBell, bell).Notify(n);
  Notifier(Mode::kOff, off).Notify(n);
  ASSERT_EQ(terminal.notifications.size(), 1u);
  EXPECT_EQ(terminal.notifications[0].body, "hi");
  EXPECT_EQ(terminal.bells, 0);
  EXPECT_TRUE(bell.notifications.empty());
  EXPECT_EQ(bell.bells, 1);
  EXPECT_TRUE(off.notifications.empty());
  EXPECT_EQ(off.bells, 0);
}

TEST(NotifierTest, DesktopNotificationsReachTheServerWithTheBodyEscaped) {
  testing::NotificationServer server;
  if (!server.ok()) GTEST_SKIP() << server.why();
  FakeAlerts alerts;
  Notifier notifier(Mode::kDesktop, alerts, {.bus_address = server.address()});
  // failed_ starts false, so this is true right after construction; it means no failure has been
  // seen yet, not that the connection has finished.
  ASSERT_TRUE(notifier.desktop_active());
  notifier.Notify(
      ForMessage("Jane <Doe>", "<b>bold</b> & 'quoted' \"text\" \x1b[31mred\nsecond line"));
  notifier.Notify(ForMessage("+15551234567", "plain"));
  // Notify only queues, and the worker sends in order, so the test waits for the server's record
  // before reading it.
  ASSERT_TRUE(server.WaitForNotifications(2));
  const auto calls = server.Notifications();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["app"], "ruvo");
  EXPECT_EQ(calls[0]["replaces"], 0);
  EXPECT_EQ(calls[0]["summary"], "Jane <Doe>");  // the summary is plain text
  // The text is cut at the newline, ESC becomes U+FFFD, and then the markup characters are
  // escaped; "[31mred" stays as plain printable text.
  EXPECT_EQ(calls[0]["body"],
            "&lt;b&gt;bold&lt;/b&gt; &amp; &apos;quoted&apos; &quot;text&quot; \xEF\xBF\xBD[31mred");
  EXPECT_EQ(calls[0]["hints"]["category"], "im.received");
  EXPECT_EQ(calls[0]["timeout"], -1);
  EXPECT_EQ(calls[1]["summary"], "+15551234567");
  EXPECT_EQ(calls[1]["body"], "plain");
  EXPECT_TRUE(alerts.notifications.empty());
  EXPECT_EQ(alerts.bells, 0);
}

TEST(NotifierTest, AServerWithoutMarkupGetsTheBodyAsItIs) {
  // Without "body-markup" in the capabilities, markup_ stays false and the worker sends the body
  // unescaped.
  testing::NotificationServer server({"body"});
  if (!server.ok()) GTEST_SKIP() << server.why();
  FakeAlerts alerts;
  Notifier notifier(Mode::kDesktop, alerts, {.bus_address = server.address()});
  notifier.Notify(ForMessage("Jane", "a < b & c"));
  ASSERT_TRUE(server.WaitForNotifications(1));
  EXPECT_EQ(server.Notifications()[0]["body"], "a < b & c");
}

TEST(NotifierTest, WithoutASessionBusItFallsBackToTheTerminalAndLogsOnce) {
  ruvo::testing::ScratchDir dir("ruvo-nobus");
  auto log = LogCapture::Install();
  FakeAlerts alerts;
  {
    // The socket path lies in a fresh scratch directory and never exists, so connecting fails and
    // Run logs "cannot connect to the session bus".
    Notifier notifier(Mode::kDesktop, alerts, {.bus_address = "unix:path=" + (dir / "missing")});
    // Queued while the bus is being reached; the terminal gets it once the
    // failure is known.
    notifier.Notify({"Jane", "message 0"});
    // Until failed_ is set, Notify only queues, so "message 0" reaches the terminal at the next
    // Notify, which flushes it first. Every terminal notification also gets a bell, which gives 3
    // bells.
    ASSERT_TRUE(ruvo::testing::WaitUntil([&] { return !notifier.desktop_active(); },
                                         std::chrono::seconds(10)));
    for (int i = 1; i < 3; ++i) notifier.Notify({"Jane", "message " + std::to_string(i)});
  }
  log->Uninstall();
  ASSERT_EQ(alerts.notifications.size(), 3u);
  EXPECT_EQ(alerts.notifications[0].body, "message 0");
  EXPECT_EQ(alerts.notifications[2].body, "message 2");
  EXPECT_EQ(alerts.bells, 3);
  const auto warnings = log->Matching("Warning: desktop notifications: ");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("cannot connect to the session bus: "), std::string::npos)
      << warnings[0];
  EXPECT_NE(warnings[0].find("; notifying in the terminal"), std::string::npos) << warnings[0];
}

TEST(NotifierTest, ABusWithoutANotificationServerFallsBackToo) {
  testing::NotificationServer server;
  if (!server.ok()) GTEST_SKIP() << server.why();
  // The bus stays up but nobody owns the service name, so GetCapabilities fails with a bus error
  // and the warning begins with the service name.
  server.Stop();
  auto log = LogCapture::Install();
  FakeAlerts alerts;
  {
    Notifier notifier(Mode::kDesktop, alerts, {.bus_address = server.address()});
    // Whether this is delivered directly or queued and flushed by the destructor, the terminal
    // gets it exactly once.
    notifier.Notify({"Jane", "hi"});
  }
  log->Uninstall();
  EXPECT_EQ(alerts.notifications.size(), 1u);
  const auto warnings =
      log->Matching("Warning: desktop notifications: org.freedesktop.Notifications: ");
  EXPECT_EQ(warnings.size(), 1u);
}

// The server goes away while the program runs: the failure is logged once
// and the notifications after it go to the terminal.
TEST(NotifierTest, AServerThatGoesAwayIsLoggedOnceNotPerMessage) {
  testing::NotificationServer server;
  if (!server.ok()) GTEST_SKIP() << server.why();
  auto log = LogCapture::Install();
  FakeAlerts alerts;
  {
    Notifier notifier(Mode::kDesktop, alerts, {.bus_address = server.address()});
    notifier.Notify({"Jane", "before"});
    // Waiting here makes sure the worker has already connected and is serving the queue before the
    // server ends.
    ASSERT_TRUE(server.WaitForNotifications(1));
    server.Stop();
    // The worker pops "lost" and then its call fails, so it reaches neither the server nor the
    // terminal; only the five later notifications do.
    notifier.Notify({"Jane", "lost"});
    ASSERT_TRUE(ruvo::testing::WaitUntil([&] { return !notifier.desktop_active(); },
                                         std::chrono::seconds(20)));
    for (int i = 0; i < 5; ++i) notifier.Notify({"Jane", "after " + std::to_string(i)});
  }
  log->Uninstall();
  EXPECT_EQ(alerts.notifications.size(), 5u);
  // Fail's exchange lets only the first failure log, even though every later Notify takes the
  // fallback path.
  EXPECT_EQ(log->Matching("Warning: desktop notifications: ").size(), 1u);
}

// A server that takes its time must not hold up the caller: Notify only
// queues, and a full queue drops.
TEST(NotifierTest, NotifyNeverWaitsForTheBus) {
  testing::NotificationServer server;
  if (!server.ok()) GTEST_SKIP() << server.why();
  FakeAlerts alerts;
  Notifier notifier(Mode::kDesktop, alerts, {.bus_address = server.address()});
  ASSERT_TRUE(notifier.desktop_active());
  // Stop the server's process without ending it: calls now wait for their
  // time-out on the worker.
  ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
  const auto start = std::chrono::steady_clock::now();
  // That makes 48 calls. The worker holds at most one in its blocked call and the queue takes 16,
  // so at least 48 - 17 = 31 are dropped.
  for (size_t i = 0; i < 3 * kQueueCapacity; ++i) notifier.Notify({"Jane", "burst"});
  const auto took = std::chrono::steady_clock::now() - start;
  ::kill(server.pid(), SIGCONT);
  EXPECT_LT(took, std::chrono::milliseconds(500));
  EXPECT_GE(notifier.dropped(), kQueueCapacity);
}

// A notification server that never answers must not hold up the start: the
// Notifier is made at once, and after the call's time-out what was queued
// goes to the terminal.
TEST(NotifierTest, AServerThatNeverAnswersDoesNotHoldUpTheStart) {
  testing::NotificationServer server;
  if (!server.ok()) GTEST_SKIP() << server.why();
  // Frozen before construction, the server leaves GetCapabilities waiting the 500 ms time-out on
  // the worker.
  ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
  auto log = LogCapture::Install();
  FakeAlerts alerts;
  {
    const auto start = std::chrono::steady_clock::now();
    Notifier notifier(Mode::kDesktop, alerts,
                      {.bus_address = server.address(), .call_timeout_ms = 500});
    // The constructor only starts the worker thread, so it returns well before the time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    // This is queued during start-up; no Notify follows the failure, so the destructor's flush
    // delivers it.
    notifier.Notify({"Jane", "early"});
    ASSERT_TRUE(ruvo::testing::WaitUntil([&] { return !notifier.desktop_active(); },
                                         std::chrono::seconds(10)));
  }
  ::kill(server.pid(), SIGCONT);
  log->Uninstall();
  ASSERT_EQ(alerts.notifications.size(), 1u);
  EXPECT_EQ(alerts.notifications[0].body, "early");
  EXPECT_EQ(log->Matching("Warning: desktop notifications: ").size(), 1u);
}

}  // namespace
}  // namespace ruvo::notify
