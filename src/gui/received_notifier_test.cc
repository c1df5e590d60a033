// Names from a vCard file in the list, the status line and the popup, and
// the notifications of received messages, on the in-memory screen.
#include "gui/received_notifier.h"

#include <gtest/gtest.h>

#include <memory>

#include "contacts/address_book.h"
#include "gui/test_support.h"
#include "notify/test_bus.h"

namespace ruvo::gui {
namespace {

using fakes::Harness;
using fakes::Record;
using widgets::Key;
using widgets::KeyEvent;

constexpr int64_t kStamp = 1700000000000;  // 2023-11-14 22:13:20 UTC
const std::string kFixture = std::string(RUVO_CONTACTS_TESTDATA) + "/contacts.vcf";
const std::string kJuergen = "J\xC3\xBCrgen M\xC3\xBCller";

class NamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC0", 1);  // NOLINT(concurrency-mt-unsafe): no other thread yet
    tzset();
    Result<contacts::AddressBook> loaded = contacts::LoadAddressBook({kFixture}, "US");
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    book_ = std::make_shared<contacts::AddressBook>(std::move(*loaded));
    cache_ = std::make_shared<contacts::NameCache>(*book_);
  }
  // What the program hands the interface: the cached names of the book.
  DisplayNameFunc Names() {
    return
        [cache = cache_, book = book_](std::string_view number) { return cache->NameFor(number); };
  }
  // The fixture's card with a national number, and one number in no card.
  static void AddConversations(fakes::FakeStore& store) {
    store.AddEmptyBucket("LOG");
    store.Add("5557654321", Record("5557654321", "hello from home", kStamp, false));
    store.Add("5559990000", Record("5559990000", "who is this", kStamp, false));
  }
  static std::vector<std::string> Labels(Harness& h) {
    std::vector<std::string> labels;
    h.OnLoop([&] {
      for (int i = 0; i < h.ui->contacts_list().item_count(); ++i) {
        labels.push_back(h.ui->contacts_list().main_text(i));
      }
    });
    return labels;
  }
  static std::string ScreenText(Harness& h) {
    std::string text;
    h.OnLoop([&] {
      for (int y = 0; y < h.screen().GetSize().height; ++y) text += h.screen().Row(y) + "\n";
    });
    return text;
  }

  std::shared_ptr<contacts::AddressBook> book_;
  std::shared_ptr<contacts::NameCache> cache_;
};

TEST_F(NamesTest, FixtureNamesInTheListTheStatusLineAndThePopup) {
  Harness h;
  AddConversations(h.store);
  h.display_name = Names();
  h.Start();
  EXPECT_EQ(Labels(h), (std::vector<std::string>{"Jane Doe", "5559990000"}));

  // A push from a new number in another form of the card's: a new entry
  // under the card's name, and the name with the number on the status line.
  h.sender.Push("+491705550101", h.now, "Servus");
  EXPECT_EQ(Labels(h), (std::vector<std::string>{"Jane Doe", "5559990000", kJuergen}));
  EXPECT_EQ(h.ui->status_view().text(), "Received message from " + kJuergen + " (+491705550101)");
  // The same card's other number, pushed in international form.
  h.sender.Push("+15551234567", h.now, "from the mobile");
  EXPECT_EQ(h.ui->status_view().text(), "Received message from Jane Doe (+15551234567)");
  const std::string screen = ScreenText(h);
  EXPECT_NE(screen.find("Received message from Jane Doe (+15551234567)"), std::string::npos)
      << screen;
  EXPECT_NE(screen.find(kJuergen), std::string::npos) << screen;

  // The popup of the conversation on show (the first, "Jane Doe").
  h.Focus(h.ui->message_table());
  h.Press(Key::kEnter);
  EXPECT_EQ(h.ui->message_frame().title(), " Message from Jane Doe, 14/11 10:13: ");
  h.Press(Key::kEscape);

  // What is sent to is still the number, not the name.
  h.Focus(h.ui->text_field());
  h.Type("thanks");
  h.Press(Key::kEnter);
  ASSERT_EQ(h.sender.sent().size(), 1u);
  EXPECT_EQ(h.sender.sent()[0].number, "5557654321");
}

// The terminal's own notification, on the in-memory screen.
TEST_F(NamesTest, OnlyAMessageOutOfSightRaisesANotification) {
  Harness h;
  AddConversations(h.store);
  h.display_name = Names();
  std::shared_ptr<ReceivedNotifier> announce;
  h.on_received = [&announce](const ReceivedMessage& m) { (*announce)(m); };
  announce = std::make_shared<ReceivedNotifier>(
      notify::Mode::kTerminal, [&h] { return &h.screen(); }, Names());
  h.Start();
  auto notifications = [&h] {
    std::vector<std::pair<std::string, std::string>> shown;
    h.OnLoop([&] { shown = h.screen().notifications(); });
    return shown;
  };

  h.sender.Push("5557654321", h.now, "on show, terminal in front");
  EXPECT_TRUE(notifications().empty());
  h.sender.Push("5559990000", h.now, "another conversation\nsecond line");
  h.sender.Push("+491705550101", h.now, "a new one");
  h.OnLoop([&] { h.ui->app().HandleKey(KeyEvent::Named(Key::kFocusOut)); });
  h.sender.Push("5557654321", h.now, "on show, terminal behind");
  h.OnLoop([&] { h.ui->app().HandleKey(KeyEvent::Named(Key::kFocusIn)); });
  h.sender.Push("+15557654321", h.now, "on show again, in front");
  EXPECT_EQ(notifications(), (std::vector<std::pair<std::string, std::string>>{
                                 {"5559990000", "another conversation"},
                                 {kJuergen, "a new one"},
                                 {"Jane Doe", "on show, terminal behind"}}));
}

TEST_F(NamesTest, DesktopNotificationsOnAPrivateSessionBus) {
  notify::testing::NotificationServer server;
  if (!server.ok()) GTEST_SKIP() << server.why();
  Harness h;
  AddConversations(h.store);
  h.display_name = Names();
  std::shared_ptr<ReceivedNotifier> announce;
  h.on_received = [&announce](const ReceivedMessage& m) { (*announce)(m); };
  announce = std::make_shared<ReceivedNotifier>(
      notify::Mode::kDesktop, [&h] { return &h.screen(); }, Names(),
      notify::DesktopOptions{.bus_address = server.address()});
  ASSERT_TRUE(announce->notifier().desktop_active());
  h.Start();

  h.sender.Push("5557654321", h.now, "on show: <no> notification");
  h.sender.Push("+15551234567", h.now, "<i>hostile</i> & \x1b[2J\"markup\"");
  h.sender.Push("5559990000", h.now, "last");
  ASSERT_TRUE(server.WaitForNotifications(2));
  (void)h.Stop();
  announce.reset();  // the worker has finished every call
  const auto calls = server.Notifications();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["summary"], "Jane Doe");
  EXPECT_EQ(calls[0]["body"], "&lt;i&gt;hostile&lt;/i&gt; &amp; \xEF\xBF\xBD[2J&quot;markup&quot;");
  EXPECT_EQ(calls[1]["summary"], "5559990000");
  EXPECT_EQ(calls[1]["body"], "last");
}

}  // namespace
}  // namespace ruvo::gui
