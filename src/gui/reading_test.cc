// The keys for reading and writing: the next unread conversation, copying,
// line breaks and the counter, the external editor, deleting a conversation,
// and the conversation shown again after a restart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "gui/interface.h"
#include "gui/test_support.h"
#include "tests/support/temp_dir.h"

namespace ruvo::gui {
namespace {

using fakes::FakeStore;
using fakes::Harness;
using fakes::Record;
using ::testing::HasSubstr;
using ::testing::Not;
using widgets::Key;
using widgets::KeyEvent;

// A fixed millisecond stamp, so rows sort the same way on every run; the 60000 added below puts
// the second message one minute later.
constexpr int64_t kStamp = 1700000000000;

// The first conversation's records carry "+15550001" as sender, while the store key is "5550001";
// the tests expect the former as its list label.
void AddThreeConversations(FakeStore& store) {
  store.Add("5550001", Record("+15550001", "first a", kStamp, false));
  store.Add("5550001", Record("+15550001", "first b", kStamp + 60000, true));
  store.Add("5550002", Record("5550002", "second", kStamp, false));
  store.Add("5550003", Record("5550003", "third", kStamp, false));
}

// Reads the main text of each contacts-list entry, in list order.
std::vector<std::string> Labels(Harness& h) {
  std::vector<std::string> out;
  for (int i = 0; i < h.ui->contacts_list().item_count(); ++i) {
    out.push_back(h.ui->contacts_list().main_text(i));
  }
  return out;
}

TEST(ReadingTest, CtrlNShowsTheNextUnreadConversation) {
  Harness h;
  AddThreeConversations(h.store);
  h.settings.unread = true;
  h.Start();
  // Before any push nothing is unread, so Ctrl-N only reports this on the status line.
  h.Press(KeyEvent::Named(Key::kCtrlN, terminal::kModCtrl));
  EXPECT_EQ(h.ui->status_view().text(), "No other conversation has unread messages");
  h.sender.Push("5550003", h.now, "news");
  h.sender.Push("5550002", h.now, "more");
  h.Focus(h.ui->message_table());
  // From the first entry, the next one with unread messages, then on.
  h.Press(KeyEvent::Named(Key::kCtrlN, terminal::kModCtrl));
  // Ctrl-N searches on from the current entry, the first, so it reaches 5550002 before 5550003,
  // although 5550002 was pushed later.
  EXPECT_EQ(h.ui->current_conversation().with, "5550002");
  EXPECT_EQ(h.ui->contacts_list().current_item(), 1);
  h.Press(KeyEvent::Named(Key::kCtrlN, terminal::kModCtrl));
  EXPECT_EQ(h.ui->current_conversation().with, "5550003");
  EXPECT_EQ(h.ui->tel_field().text(), "5550003");
  // The table has the focus, so both were read.
  EXPECT_EQ(Labels(h), (std::vector<std::string>{"+15550001", "5550002", "5550003"}));
}

TEST(ReadingTest, YCopiesTheSelectedMessage) {
  Harness h;
  AddThreeConversations(h.store);
  h.Start();
  h.Focus(h.ui->message_table());
  // The selection starts on the last row ("first b"), so Up moves it to "first a", the row that y
  // copies.
  h.Press(Key::kUp);
  h.Type("y");
  EXPECT_EQ(h.screen().clipboard(), (std::vector<std::string>{"first a"}));
  EXPECT_EQ(h.ui->status_view().text(), "Copied the message to the clipboard");
}

TEST(ReadingTest, AltEnterBreaksTheLineAndTheCounterFollowsTheText) {
  Harness h;
  AddThreeConversations(h.store);
  h.Start();
  h.Focus(h.ui->text_field());
  // Row 39 is where the harness's screen draws the text field; the counter at its end shows the
  // units used and the limit.
  const auto text_row = [&] { return h.screen().Row(39); };
  EXPECT_THAT(text_row(), Not(HasSubstr("/160")));  // nothing while empty
  h.Type("ab");
  // Alt-Enter inserts a line break instead of sending, and the row draws it as a return arrow.
  h.Press(KeyEvent::Named(Key::kEnter, terminal::kModAlt));
  h.Type("c");
  EXPECT_EQ(h.ui->text_field().text(), "ab\nc");
  EXPECT_THAT(text_row(), HasSubstr("ab\u21B5c"));
  // 4 counts a, b, the line break and c as one septet each.
  EXPECT_THAT(text_row(), ::testing::EndsWith(" 4/160"));
  h.Type("[");  // an extension character takes two septets
  EXPECT_THAT(text_row(), ::testing::EndsWith(" 6/160"));
  // 71 plain characters plus one character that forces the 67-unit parts make 72 units: two parts,
  // with 5 units in the second.
  h.OnLoop([&] { h.ui->text_field().SetText(std::string(71, 'a') + "\xC5\x82"); });
  h.Sync();
  EXPECT_THAT(text_row(), ::testing::EndsWith(" 5/67 \u00d72"));
  // The text is set on the event loop, and Enter then sends it with its line break intact.
  h.OnLoop([&] { h.ui->text_field().SetText("ab\nc"); });
  h.Press(Key::kEnter);
  ASSERT_EQ(h.sender.sent().size(), 1u);
  EXPECT_EQ(h.sender.sent()[0].text, "ab\nc");
}

TEST(ReadingTest, CtrlEEditsTheDraftInTheEditor) {
  testing::TempDir dir;
  const char* tmpdir = getenv("TMPDIR");
  const std::string old_tmpdir = tmpdir != nullptr ? tmpdir : "";
  // The script overwrites the file given as its first argument with "edited: " followed by the
  // file's old contents.
  const std::string editor =
      dir.Write("editor.sh", "#!/bin/sh\nprintf 'edited: %s\\n' \"$(cat \"$1\")\" > \"$1\"\n");
  chmod(editor.c_str(), 0700);
  // TMPDIR points at the test directory, so the draft file is written there; VISUAL is unset so
  // that the test's EDITOR is the one run.
  setenv("TMPDIR", dir.path().c_str(), 1);
  unsetenv("VISUAL");
  setenv("EDITOR", editor.c_str(), 1);
  Harness h;
  AddThreeConversations(h.store);
  h.Start();
  h.Focus(h.ui->text_field());
  h.Type("draft");
  h.Press(KeyEvent::Named(Key::kCtrlE, terminal::kModCtrl));
  EXPECT_EQ(h.ui->text_field().text(), "edited: draft");
  EXPECT_TRUE(h.sender.sent().empty());  // back in the field, not sent

  // false exits with status 1, so the draft stays as it was and the status line reports the
  // status.
  setenv("EDITOR", "false", 1);
  h.Press(KeyEvent::Named(Key::kCtrlE, terminal::kModCtrl));
  EXPECT_EQ(h.ui->text_field().text(), "edited: draft");
  EXPECT_EQ(h.ui->status_view().text(), "the editor ended with status 1");
  unsetenv("EDITOR");
  // Puts TMPDIR back for later tests in the same process.
  if (old_tmpdir.empty()) {
    unsetenv("TMPDIR");
  } else {
    setenv("TMPDIR", old_tmpdir.c_str(), 1);
  }
}

TEST(ReadingTest, DeleteAsksFirstAndRemovesTheConversation) {
  testing::TempDir dir;
  Harness h;
  AddThreeConversations(h.store);
  h.settings.unread = true;
  h.drafts_path = dir.File("ruvo.db.drafts");
  h.Start();
  // The push gives 5550002 a second message and an unread count, both of which the deletion must
  // clear.
  h.sender.Push("5550002", h.now, "unread");
  h.Press(Key::kDown);
  h.Type("d");
  EXPECT_TRUE(h.ui->page_stack().IsVisible(kConfirmPage));
  EXPECT_EQ(h.ui->confirm_view().text(), "Delete the conversation with 5550002 (2 messages)? y/n");
  EXPECT_THAT(h.screen().Row(20), HasSubstr("Delete the conversation with 5550002"));
  h.Type("n");  // anything but y keeps it
  EXPECT_FALSE(h.ui->page_stack().IsVisible(kConfirmPage));
  EXPECT_EQ(h.ui->contacts_list().item_count(), 3);
  EXPECT_EQ(h.focus(), &h.ui->contacts_list());

  h.Focus(h.ui->text_field());
  h.Type("a draft");
  h.Focus(h.ui->contacts_list());
  // Delete asks in the same way as d.
  h.Press(Key::kDelete);
  h.Type("y");
  EXPECT_EQ(Labels(h), (std::vector<std::string>{"+15550001", "5550003"}));
  EXPECT_EQ(h.store.GetConversation("5550002").size(), 0u);
  EXPECT_EQ(h.ui->unread_counts().count("5550002"), 0u);
  EXPECT_EQ(h.ui->status_view().text(), "Deleted the conversation with 5550002");
  EXPECT_EQ(h.ui->current_conversation().with, "+15550001");
  // The draft typed while 5550002 was on show goes with it, both from the field and from the saved
  // drafts.
  EXPECT_EQ(h.ui->text_field().text(), "");
  h.OnLoop([&] { h.ui->SaveDrafts(); });
  EXPECT_EQ(userstate::LoadDrafts(h.drafts_path)->count("5550002"), 0u);
}

TEST(ReadingTest, TheConversationOnShowIsShownAgainAfterARestart) {
  testing::TempDir dir;
  {
    Harness h;
    AddThreeConversations(h.store);
    // Both runs use the same shown file; stopping the first run records the conversation that was
    // on show.
    h.shown_path = dir.File("ruvo.db.shown");
    h.Start();
    h.Press(Key::kDown);
    h.Press(Key::kDown);
    ASSERT_TRUE(h.Stop().ok());
  }
  Harness h;
  AddThreeConversations(h.store);
  // The 60 extra rows make the conversation longer in the second run; the selection still lands on
  // its last row, 60 of 61.
  for (int i = 0; i < 60; ++i) {
    h.store.Add("5550003", Record("5550003", "more " + std::to_string(i), kStamp + i, false));
  }
  h.shown_path = dir.File("ruvo.db.shown");
  h.Start();
  EXPECT_EQ(h.ui->current_conversation().with, "5550003");
  EXPECT_EQ(h.ui->contacts_list().current_item(), 2);
  EXPECT_EQ(h.ui->tel_field().text(), "5550003");
  EXPECT_EQ(h.ui->message_table().selected_row(), 60);  // at its end
}

}  // namespace
}  // namespace ruvo::gui
