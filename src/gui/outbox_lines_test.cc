// The interface with an outbox: Enter queues and returns, each outcome shows
// on the message's line and the status line, r/d/k act on outbox lines,
// and each conversation keeps its own draft.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <utility>

#include "gui/interface.h"
#include "gui/test_support.h"
#include "outbox/test_util.h"
#include "userstate/draft_state.h"

namespace ruvo::gui {
namespace {

using fakes::Harness;
using fakes::Record;
using restsms::SendAttempt;
using restsms::SendOutcome;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using widgets::Key;
using widgets::KeyEvent;
using widgets::Rect;

constexpr int64_t kStamp = 1700000000000;
const terminal::Color kViolet = terminal::Color::Rgb(238, 130, 238);

class OutboxLinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC0", 1);  // NOLINT(concurrency-mt-unsafe): no other thread yet
    tzset();
    h.store.Add("5550001", Record("+15550001", "hello", kStamp, false));
    h.store.Add("5550002", Record("5550002", "other", kStamp, false));
    outbox::OutboxOptions o;
    o.path = "/db.outbox";
    o.phone = &phone;
    o.clock = &clock;
    o.files = &files;
    o.record_sent = [this](const std::string& n, const std::string& t, outbox::TimePoint at) {
      return h.store.RecordMessage(true, n, t, at);
    };
    box = outbox::Outbox::Open(std::move(o));
    h.outbox = box.get();
  }

  // Types `text` into "Text: " of the conversation on show and presses Enter.
  void Send(std::string_view text) {
    h.Focus(h.ui->text_field());
    h.Type(text);
    h.Press(Key::kEnter);
  }
  // The sender's step, then the screen catches up.
  void SenderStep(std::optional<SendAttempt> answer = std::nullopt) {
    if (answer) phone.answers.push_back(*answer);
    ASSERT_TRUE(box->SendDue());
    h.Sync();
  }
  // The table's place and row count, read on the event loop that draws it.
  std::pair<Rect, int> TableLayout() {
    Rect r;
    int rows = 0;
    h.OnLoop([&] {
      r = h.ui->message_table().GetRect();
      rows = h.ui->message_table().GetRowCount();
    });
    return {r, rows};
  }
  std::string LastRow() {
    const auto [r, rows] = TableLayout();
    return h.screen().Text(r.x + 1, r.y + rows, r.width - 2);
  }
  // Violet text, or violet behind the text of the selected row.
  bool Violet(int row) {
    const Rect r = TableLayout().first;
    const terminal::Style style = h.screen().VisibleAt(r.x + 1, r.y + row).style;
    return style.fg == kViolet || style.bg == kViolet;
  }
  bool LastRowViolet() { return Violet(TableLayout().second); }
  std::string Status() {
    std::string text;
    h.OnLoop([&] { text = h.ui->status_view().GetText(); });
    return text;
  }

  outbox::FakeClock clock;
  outbox::MemoryFiles files;
  outbox::ScriptedPhone phone;
  std::unique_ptr<outbox::Outbox> box;
  Harness h;
};

TEST_F(OutboxLinesTest, EnterQueuesAndEachOutcomeShowsOnTheLine) {
  h.Start();
  Send("see you");
  // Back at once: nothing was asked of the phone yet, the line is there.
  EXPECT_EQ(h.ui->text_field().GetText(), "");
  EXPECT_TRUE(phone.sent.empty());
  EXPECT_TRUE(h.sender.sent().empty());
  EXPECT_THAT(LastRow(), HasSubstr("see you  [queued, next try"));
  EXPECT_FALSE(LastRowViolet());
  ASSERT_EQ(box->Snapshot().size(), 1u);
  EXPECT_TRUE(files.files.contains("/db.outbox")) << "written before it showed";

  SenderStep(SendAttempt{SendOutcome::kNotReached, "connection refused", "http://p:8090/send"});
  EXPECT_THAT(LastRow(), HasSubstr("see you  [queued, next try"));
  EXPECT_EQ(Status(),
            "Not sent to +15550001: cannot reach the phone at http://p:8090/send (connection "
            "refused); next try in 10 s");
  EXPECT_TRUE(h.store.recorded().empty());

  // A push from the phone: tried at once, accepted, the ordinary violet line.
  h.sender.Push("+15550001", h.now, "I'm back");
  SenderStep();
  EXPECT_THAT(LastRow(), Not(HasSubstr("[")));
  ASSERT_EQ(h.store.recorded().size(), 1u);
  EXPECT_EQ(h.store.recorded()[0].text, "see you");
  EXPECT_EQ(Status(), "Sent to +15550001");
  const auto [r, rows] = TableLayout();
  EXPECT_EQ(rows, 3);
  EXPECT_THAT(h.screen().Text(r.x + 1, r.y + 3, r.width - 2), HasSubstr("see you"));
  EXPECT_TRUE(Violet(3));
  EXPECT_TRUE(box->Snapshot().empty());
}

TEST_F(OutboxLinesTest, KeysRetryKeepAndDiscardOutboxLines) {
  h.Start();
  Send("refused");
  SenderStep(SendAttempt{SendOutcome::kRefused, "no SIM", "http://p/send"});
  EXPECT_THAT(LastRow(), HasSubstr("refused  [failed: no SIM]"));
  EXPECT_EQ(Status(), "Not sent to +15550001: the phone refused it: no SIM");
  EXPECT_TRUE(h.store.recorded().empty());

  h.Focus(h.ui->message_table());
  h.Press(Key::kEnd);
  h.Press(KeyEvent::Char(U'k'));
  EXPECT_EQ(Status(), "Only an unconfirmed message can be kept as sent");
  h.Press(KeyEvent::Char(U'r'));
  EXPECT_EQ(Status(), "Sending again to +15550001");
  SenderStep(SendAttempt{SendOutcome::kUnconfirmed, "no reply within 5 s", "http://p/send"});
  EXPECT_THAT(LastRow(), HasSubstr("refused  [unconfirmed]"));
  EXPECT_THAT(Status(), HasSubstr("it may have sent it"));
  EXPECT_FALSE(box->SendDue()) << "never sent again by itself";

  h.Press(Key::kEnd);
  h.Press(KeyEvent::Char(U'k'));
  EXPECT_EQ(Status(), "Kept the message as sent");
  ASSERT_EQ(h.store.recorded().size(), 1u);
  EXPECT_TRUE(LastRowViolet());

  Send("drop me");
  SenderStep(SendAttempt{SendOutcome::kRefused, "no SIM", "http://p/send"});
  h.Focus(h.ui->message_table());
  h.Press(Key::kEnd);
  h.Press(KeyEvent::Char(U'd'));
  EXPECT_EQ(Status(), "Discarded the message");
  EXPECT_EQ(TableLayout().second, 2);
  EXPECT_TRUE(box->Snapshot().empty());
  EXPECT_EQ(h.store.recorded().size(), 1u);
}

TEST_F(OutboxLinesTest, AnOutboxLineOpensInThePopup) {
  h.display_name = [](std::string_view) { return std::string("Ann"); };
  h.Start();
  Send("waiting");
  h.Focus(h.ui->message_table());
  h.Press(Key::kEnd);
  h.Press(Key::kEnter);
  bool shown = false;
  std::string title;
  h.OnLoop([&] {
    shown = h.ui->page_stack().IsVisible(kPopupPage);
    title = h.ui->message_frame().GetTitle();
  });
  EXPECT_TRUE(shown);
  EXPECT_THAT(title, HasSubstr(" Message to Ann, "));
}

TEST_F(OutboxLinesTest, AnOutboxThatCannotBeWrittenKeepsTheText) {
  h.Start();
  files.fail_writes = 1;
  Send("keep me");
  EXPECT_EQ(h.ui->text_field().GetText(), "keep me");
  EXPECT_THAT(Status(), HasSubstr("Not queued for +15550001: cannot write the outbox: "));
  EXPECT_TRUE(box->Snapshot().empty());
}

TEST_F(OutboxLinesTest, EachConversationKeepsItsDraftAcrossARestart) {
  const std::string path =
      std::filesystem::temp_directory_path() / ("ruvo-drafts-" + std::to_string(::getpid()));
  std::filesystem::remove(path);
  h.drafts_path = path;
  h.Start();
  h.Focus(h.ui->text_field());
  h.Type("for one");
  h.Focus(h.ui->contacts_list());
  h.Press(Key::kDown);
  EXPECT_EQ(h.ui->text_field().GetText(), "");
  h.Focus(h.ui->text_field());
  h.Type("for two");
  h.Focus(h.ui->contacts_list());
  h.Press(Key::kUp);
  EXPECT_EQ(h.ui->text_field().GetText(), "for one");
  ASSERT_TRUE(h.Stop().ok());
  h.ui->SaveDrafts();
  EXPECT_EQ(*userstate::LoadDrafts(path),
            (userstate::Drafts{{"5550001", "for one"}, {"5550002", "for two"}}));

  Harness again;
  again.store.Add("5550001", Record("+15550001", "hello", kStamp, false));
  again.drafts_path = path;
  again.Start();
  EXPECT_EQ(again.ui->text_field().GetText(), "for one");
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace ruvo::gui
