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

// Stamp given to both seeded records, so each of the two conversations starts with exactly one
// line.
constexpr int64_t kStamp = 1700000000000;
// Violet marks the line of a sent message; a queued, failed or unconfirmed outbox line is drawn
// without it, which Violet() checks.
const terminal::Color kViolet = terminal::Color::Rgb(238, 130, 238);

// Drives a real Outbox over a fake clock, in-memory files and a scripted phone, so nothing is sent
// until a test calls SenderStep, and each outcome can be checked on the screen in between.
class OutboxLinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Pins the zone so the times the screen draws do not depend on the machine running the test.
    setenv("TZ", "UTC0", 1);  // NOLINT(concurrency-mt-unsafe): no other thread yet
    tzset();
    // The store keys this conversation "5550001" but it is labelled "+15550001", the number every
    // status message below names.
    h_.store.Add("5550001", Record("+15550001", "hello", kStamp, false));
    h_.store.Add("5550002", Record("5550002", "other", kStamp, false));
    outbox::OutboxOptions o;
    // The first test looks for this path in files_ to prove the entry was written before its line
    // showed.
    o.path = "/db.outbox";
    o.phone = &phone_;
    o.clock = &clock_;
    o.files = &files_;
    // Called by the outbox when the phone accepts a message or when it is kept as sent; it stores
    // it as sent, which is what recorded() counts.
    o.record_sent = [this](const std::string& n, const std::string& t, outbox::TimePoint at) {
      return h_.store.RecordMessage(true, n, t, at);
    };
    // h_ is declared after box_ and the fakes, so it is destroyed first and never outlives the
    // outbox it points at.
    box_ = outbox::Outbox::Open(std::move(o));
    h_.outbox = box_.get();
    // As the program wires it: a push means the phone is there.
    (void)h_.sender.pushes.Subscribe(
        {.received = [box = box_.get()](const std::string&, auto, const std::string&) {
          // Makes a waiting entry due at once, so the next SenderStep sends it without moving the
          // clock.
          box->Nudge();
        }});
  }

  // Types `text` into "Text: " of the conversation on show and presses Enter.
  void Send(std::string_view text) {
    h_.Focus(h_.ui->text_field());
    h_.Type(text);
    h_.Press(Key::kEnter);
  }
  // The sender's step, then the screen catches up.
  void SenderStep(std::optional<SendAttempt> answer = std::nullopt) {
    // Without an answer the phone gives its default one, which the first test relies on being an
    // acceptance.
    if (answer) phone_.answers.push_back(*answer);
    // SendDue must have sent something; a failed ASSERT returns from this helper only, and the
    // test stops on the fatal failure.
    ASSERT_TRUE(box_->SendDue());
    // Lets the event loop draw the outbox change before the screen is read.
    h_.Sync();
  }
  // The table's place and row count, read on the event loop that draws it.
  std::pair<Rect, int> TableLayout() {
    Rect r;
    int rows = 0;
    // Widget state is read on the loop that draws it, so the read cannot race a redraw.
    h_.OnLoop([&] {
      r = h_.ui->message_table().rect();
      rows = h_.ui->message_table().row_count();
    });
    return {r, rows};
  }
  std::string LastRow() {
    const auto [r, rows] = TableLayout();
    // Rows sit just inside the table's border: with 3 rows and the top border at r.y, the last row
    // is on r.y + 3, and x + 1 with width - 2 skips the side borders.
    return h_.screen().Text(r.x + 1, r.y + rows, r.width - 2);
  }
  // Violet text, or violet behind the text of the selected row.
  bool Violet(int row) {
    const Rect r = TableLayout().first;
    const terminal::Style style = h_.screen().VisibleAt(r.x + 1, r.y + row).style;
    return style.fg == kViolet || style.bg == kViolet;
  }
  bool LastRowViolet() { return Violet(TableLayout().second); }
  std::string Status() {
    std::string text;
    h_.OnLoop([&] { text = h_.ui->status_view().text(); });
    return text;
  }

  outbox::FakeClock clock_;
  outbox::MemoryFiles files_;
  outbox::ScriptedPhone phone_;
  std::unique_ptr<outbox::Outbox> box_;
  Harness h_;
};

TEST_F(OutboxLinesTest, EnterQueuesAndEachOutcomeShowsOnTheLine) {
  h_.Start();
  Send("see you");
  // Back at once: nothing was asked of the phone yet, the line is there.
  EXPECT_EQ(h_.ui->text_field().text(), "");
  EXPECT_TRUE(phone_.sent.empty());
  EXPECT_TRUE(h_.sender.sent().empty());
  EXPECT_THAT(LastRow(), HasSubstr("see you  [queued, next try"));
  EXPECT_FALSE(LastRowViolet());
  ASSERT_EQ(box_->Snapshot().size(), 1u);
  // The entry reached the outbox file before its line was drawn.
  EXPECT_TRUE(files_.files.contains("/db.outbox")) << "written before it showed";

  // An unreachable phone leaves the entry queued with a retry delay; the status line names the
  // address, the reason and the delay.
  SenderStep(SendAttempt{SendOutcome::kNotReached, "connection refused", "http://p:8090/send"});
  EXPECT_THAT(LastRow(), HasSubstr("see you  [queued, next try"));
  EXPECT_EQ(Status(),
            "Not sent to +15550001: cannot reach the phone at http://p:8090/send (connection "
            "refused); next try in 10 s");
  EXPECT_TRUE(h_.store.recorded().empty());

  // A push from the phone: tried at once, accepted, the ordinary violet line.
  h_.sender.Push("+15550001", h_.now, "I'm back");
  SenderStep();
  EXPECT_THAT(LastRow(), Not(HasSubstr("[")));
  ASSERT_EQ(h_.store.recorded().size(), 1u);
  EXPECT_EQ(h_.store.recorded()[0].text, "see you");
  EXPECT_EQ(Status(), "Sent to +15550001");
  const auto [r, rows] = TableLayout();
  // The seeded line, the pushed reply and the sent message, which stays last on row 3.
  EXPECT_EQ(rows, 3);
  EXPECT_THAT(h_.screen().Text(r.x + 1, r.y + 3, r.width - 2), HasSubstr("see you"));
  EXPECT_TRUE(Violet(3));
  EXPECT_TRUE(box_->Snapshot().empty());
}

TEST_F(OutboxLinesTest, KeysRetryKeepAndDiscardOutboxLines) {
  h_.Start();
  Send("refused");
  SenderStep(SendAttempt{SendOutcome::kRefused, "no SIM", "http://p/send"});
  EXPECT_THAT(LastRow(), HasSubstr("refused  [failed: no SIM]"));
  EXPECT_EQ(Status(), "Not sent to +15550001: the phone refused it: no SIM");
  EXPECT_TRUE(h_.store.recorded().empty());

  h_.Focus(h_.ui->message_table());
  h_.Press(Key::kEnd);
  h_.Press(KeyEvent::Char(U'k'));
  // A failed message cannot be kept; only an unconfirmed one can.
  EXPECT_EQ(Status(), "Only an unconfirmed message can be kept as sent");
  h_.Press(KeyEvent::Char(U'r'));
  EXPECT_EQ(Status(), "Sending again to +15550001");
  SenderStep(SendAttempt{SendOutcome::kUnconfirmed, "no reply within 5 s", "http://p/send"});
  EXPECT_THAT(LastRow(), HasSubstr("refused  [unconfirmed]"));
  EXPECT_THAT(Status(), HasSubstr("it may have sent it"));
  // An unconfirmed message is never retried on its own, since the phone may already have sent it.
  EXPECT_FALSE(box_->SendDue()) << "never sent again by itself";

  h_.Press(Key::kEnd);
  h_.Press(KeyEvent::Char(U'k'));
  EXPECT_EQ(Status(), "Kept the message as sent");
  ASSERT_EQ(h_.store.recorded().size(), 1u);
  EXPECT_TRUE(LastRowViolet());

  Send("drop me");
  SenderStep(SendAttempt{SendOutcome::kRefused, "no SIM", "http://p/send"});
  h_.Focus(h_.ui->message_table());
  h_.Press(Key::kEnd);
  h_.Press(KeyEvent::Char(U'd'));
  EXPECT_EQ(Status(), "Discarded the message");
  // Only the seeded line and the kept message remain; discarding records nothing.
  EXPECT_EQ(TableLayout().second, 2);
  EXPECT_TRUE(box_->Snapshot().empty());
  EXPECT_EQ(h_.store.recorded().size(), 1u);
}

TEST_F(OutboxLinesTest, AnOutboxLineOpensInThePopup) {
  // The popup title shows this display name rather than the number.
  h_.display_name = [](std::string_view) { return std::string("Ann"); };
  h_.Start();
  Send("waiting");
  h_.Focus(h_.ui->message_table());
  h_.Press(Key::kEnd);
  h_.Press(Key::kEnter);
  bool shown = false;
  std::string title;
  h_.OnLoop([&] {
    shown = h_.ui->page_stack().IsVisible(kPopupPage);
    title = h_.ui->message_frame().title();
  });
  EXPECT_TRUE(shown);
  EXPECT_THAT(title, HasSubstr(" Message to Ann, "));
}

TEST_F(OutboxLinesTest, AnOutboxThatCannotBeWrittenKeepsTheText) {
  h_.Start();
  // Fails the next write only, so the outbox write for this Enter fails and the typed text is not
  // lost.
  files_.fail_writes = 1;
  Send("keep me");
  EXPECT_EQ(h_.ui->text_field().text(), "keep me");
  EXPECT_THAT(Status(), HasSubstr("Not queued for +15550001: cannot write the outbox: "));
  EXPECT_TRUE(box_->Snapshot().empty());
}

TEST_F(OutboxLinesTest, EachConversationKeepsItsDraftAcrossARestart) {
  const std::string path =
      std::filesystem::temp_directory_path() / ("ruvo-drafts-" + std::to_string(::getpid()));
  std::filesystem::remove(path);
  h_.drafts_path = path;
  h_.Start();
  h_.Focus(h_.ui->text_field());
  h_.Type("for one");
  h_.Focus(h_.ui->contacts_list());
  // Down shows the second conversation, whose draft is still empty.
  h_.Press(Key::kDown);
  EXPECT_EQ(h_.ui->text_field().text(), "");
  h_.Focus(h_.ui->text_field());
  h_.Type("for two");
  h_.Focus(h_.ui->contacts_list());
  h_.Press(Key::kUp);
  EXPECT_EQ(h_.ui->text_field().text(), "for one");
  ASSERT_TRUE(h_.Stop().ok());
  // Saving after Stop writes both conversations' drafts under their store keys.
  h_.ui->SaveDrafts();
  EXPECT_EQ(*userstate::LoadDrafts(path),
            (userstate::Drafts{{"5550001", "for one"}, {"5550002", "for two"}}));

  // A fresh harness that only knows the first conversation reads its draft back from the same
  // file.
  Harness again;
  again.store.Add("5550001", Record("+15550001", "hello", kStamp, false));
  again.drafts_path = path;
  again.Start();
  EXPECT_EQ(again.ui->text_field().text(), "for one");
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace ruvo::gui
