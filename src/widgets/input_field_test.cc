/*
 * Tests InputField through keys and drawing. They cover acceptance checks on typing, Ctrl-V and
 * bracketed pastes, line breaks with Alt-Enter, the right text, done keys and editing, and the
 * colours, scroll and cursor of a drawn field. Drawing tests give the field to an Application on a
 * MemoryScreen of a set size and read back cells and rows; the other tests call HandleKey
 * directly.
 */
#include "widgets/input_field.h"

#include <gtest/gtest.h>

#include <vector>

#include "terminal/memory_screen.h"
#include "widgets/application.h"

namespace ruvo::widgets {
namespace {

using terminal::MemoryScreen;

// Sends each byte as a typed character, so only ASCII text types as written; the cast keeps bytes
// above 0x7F from turning negative.
void Type(InputField& f, std::string_view text) {
  for (char c : text) f.HandleKey(KeyEvent::Char(static_cast<unsigned char>(c)));
}

TEST(InputFieldTest, AcceptanceCheckSeesEveryTypedCharacterAndPastes) {
  InputField f;
  std::vector<std::pair<std::string, std::optional<char32_t>>> asked;
  f.SetAcceptanceFunc([&](const std::string& text, std::optional<char32_t> ch) {
    asked.emplace_back(text, ch);
    return ch.has_value() && *ch >= '0' && *ch <= '9';
  });
  f.SetClipboard([] { return std::string("5551234"); });
  // Every character is asked about. "1" and "2" pass; "a", "+" and " " are refused, each asked
  // with the text it would have made ("1a", "1+", "1 ").
  Type(f, "1a+ 2");
  EXPECT_EQ(f.text(), "12");
  ASSERT_EQ(asked.size(), 5u);
  EXPECT_EQ(asked[0], (std::pair<std::string, std::optional<char32_t>>{"1", U'1'}));
  EXPECT_EQ(asked[1], (std::pair<std::string, std::optional<char32_t>>{"1a", U'a'}));
  EXPECT_EQ(asked[4], (std::pair<std::string, std::optional<char32_t>>{"12", U'2'}));
  // A paste passes no character, so this check refuses it.
  f.HandleKey(KeyEvent::Named(Key::kCtrlV, terminal::kModCtrl));
  EXPECT_EQ(f.text(), "12");
  EXPECT_EQ(asked.back(),
            (std::pair<std::string, std::optional<char32_t>>{"125551234", std::nullopt}));
  // Alt-modified keys are not typed and not asked about.
  const size_t before = asked.size();
  f.HandleKey(KeyEvent::Char('3', terminal::kModAlt));
  EXPECT_EQ(asked.size(), before);
  EXPECT_EQ(f.text(), "12");
  // Text set by the program bypasses the check.
  f.SetText("+15551234");
  EXPECT_EQ(f.text(), "+15551234");
  EXPECT_EQ(asked.size(), before);
}

TEST(InputFieldTest, BracketedPaste) {
  struct Case {
    const char* name;
    bool digits_only;  // an acceptance check that takes a leading '+' and digits
    std::string before, pasted, want;
  };
  // In "+44 7700\n900123" the space and the line break are refused. After "12", "+" would make
  // "12+", whose '+' is not first, and "a" is refused, leaving "1234". In the second case the
  // escape and control bytes, DEL and the byte that does not decode are dropped, while the tab
  // becomes a space.
  const Case cases[] = {
      {"line breaks kept", false, "", "one\r\ntwo\rthree\nfour", "one\ntwo\nthree\nfour"},
      {"controls dropped, tab a space", false, "",
       "a\x1b[31mb\x03"
       "c\td\x7f\xff",
       "a[31mbc d"},
      {"at the cursor", false, "xy", "-", "xy-"},
      {"checked per character", true, "", "+44 7700\n900123", "+447700900123"},
      {"checked after existing text", true, "12", "+3a4", "1234"},
  };
  for (const Case& c : cases) {
    InputField f;
    if (c.digits_only) {
      f.SetAcceptanceFunc([](const std::string& text, std::optional<char32_t> ch) {
        // rfind finds the last '+', and the would-be text already holds the new one, so '+' passes
        // only as the first character.
        return ch && ((*ch >= '0' && *ch <= '9') || (*ch == '+' && text.rfind('+') == 0));
      });
    }
    int done = 0;
    f.SetDoneFunc([&](Key) { ++done; });
    f.SetText(c.before);
    f.HandleKey(KeyEvent::Paste(c.pasted));
    EXPECT_EQ(f.text(), c.want) << c.name;
    // A pasted line break never acts as Enter.
    EXPECT_EQ(done, 0) << c.name;
  }
}

TEST(InputFieldTest, LineBreaksAreDrawnAsArrows) {
  auto f = std::make_shared<InputField>();
  f->SetLabel("T: ");
  Application app(std::make_unique<MemoryScreen>(terminal::Size{12, 1}));
  app.SetRoot(f, true);
  f->HandleKey(KeyEvent::Paste("ab\ncd"));
  app.Draw();
  auto* s = static_cast<MemoryScreen*>(app.screen());
  // These are columns 3 to 7, after the three-column label; the break takes one column between
  // "ab" and "cd".
  EXPECT_EQ(s->Text(3, 0, 5), "ab\u21B5cd");
}

TEST(InputFieldTest, AltEnterInsertsALineBreakOnlyWhenAllowed) {
  InputField f;
  int done = 0;
  f.SetDoneFunc([&](Key) { ++done; });
  const KeyEvent alt_enter = KeyEvent::Named(Key::kEnter, terminal::kModAlt);
  f.SetText("ab");
  f.HandleKey(alt_enter);
  EXPECT_EQ(f.text(), "ab");
  EXPECT_EQ(done, 1);  // without line breaks it is Enter

  f.SetLineBreaks(true);
  // Moves the cursor between "a" and "b", so the break goes in the middle.
  f.HandleKey(KeyEvent::Named(Key::kLeft));
  f.HandleKey(alt_enter);
  Type(f, "c");
  EXPECT_EQ(f.text(), "a\ncb");
  EXPECT_EQ(done, 1);
  // An acceptance check is asked about the line break as about a character.
  f.SetAcceptanceFunc([](const std::string&, std::optional<char32_t> ch) { return ch != U'\n'; });
  f.HandleKey(alt_enter);
  EXPECT_EQ(f.text(), "a\ncb");
  f.HandleKey(KeyEvent::Named(Key::kEnter));
  EXPECT_EQ(done, 2);
}

TEST(InputFieldTest, RightTextAtTheEndOfTheRowNarrowsTheField) {
  auto f = std::make_shared<InputField>();
  f->SetLabel("T: ");
  f->SetRightTextFunc([](const std::string& text) { return std::to_string(text.size()) + "/9"; });
  Application app(std::make_unique<MemoryScreen>(terminal::Size{16, 1}));
  app.SetRoot(f, true);
  app.SetFocus(f.get());
  // The 16 columns less the label leave 13. "10/9" needs 4 plus a gap, which is within 13/2,
  // leaving 8 for editing. The cursor at text column 10 scrolls to offset 3, so "defghij" shows
  // and the cursor sits at screen column 3 + 10 - 3.
  f->SetText("abcdefghij");  // of the field's 13 columns, 8 are left for editing
  app.Draw();
  auto* s = static_cast<MemoryScreen*>(app.screen());
  EXPECT_EQ(s->Row(0), "T: defghij  10/9");
  EXPECT_EQ(s->cursor_x(), 10);
  // The right text is drawn on the field's background.
  EXPECT_EQ(s->VisibleAt(15, 0).style.bg, terminal::colors::kBlue);
  // Where it would take more than half of the field, it is left out.
  auto narrow = std::make_unique<MemoryScreen>(terminal::Size{10, 1});
  // The same field is reused, so its scroll offset carries over from the last draw.
  Application small(std::move(narrow));
  small.SetRoot(f, true);
  small.Draw();
  // With 7 columns, "10/9" would need 5, more than 7/2, so it is left out; the offset moves to 4
  // and "efghij" shows before the cursor's column.
  EXPECT_EQ(static_cast<MemoryScreen*>(small.screen())->Row(0), "T: efghij ");
}

TEST(InputFieldTest, DoneKeysAndEditing) {
  InputField f;
  std::vector<Key> done;
  f.SetDoneFunc([&](Key k) { done.push_back(k); });
  for (Key k : {Key::kTab, Key::kEnter, Key::kEscape, Key::kBacktab})
    f.HandleKey(KeyEvent::Named(k));
  EXPECT_EQ(done, (std::vector<Key>{Key::kTab, Key::kEnter, Key::kEscape, Key::kBacktab}));

  struct Step {
    KeyEvent key;
    const char* text;
  } steps[] = {
      {KeyEvent::Char(U'é'), "hello é"},
      {KeyEvent::Named(Key::kLeft), "hello é"},
      {KeyEvent::Named(Key::kBackspace2), "helloé"},
      {KeyEvent::Named(Key::kHome), "helloé"},
      {KeyEvent::Named(Key::kDelete), "elloé"},
      {KeyEvent::Named(Key::kEnd), "elloé"},
      {KeyEvent::Named(Key::kBackspace2), "ello"},
      {KeyEvent::Named(Key::kCtrlW, terminal::kModCtrl), ""},
  };
  // "é" goes at the end, and Left steps over it as one grapheme. Backspace then takes the space,
  // and Home followed by Delete takes "h". End followed by Backspace takes "é" whole, and Ctrl-W
  // takes the last word, "ello".
  f.SetText("hello ");
  for (const Step& s : steps) {
    f.HandleKey(s.key);
    EXPECT_EQ(f.text(), s.text) << terminal::KeyName(s.key);
  }
}

TEST(InputFieldTest, DrawsLabelFieldColoursAndCursor) {
  auto f = std::make_shared<InputField>();
  f->SetLabel("Tel: ");
  f->SetFieldTextColor(terminal::colors::kBlack);
  Application app(std::make_unique<MemoryScreen>(terminal::Size{12, 1}));
  app.SetRoot(f, true);
  app.SetFocus(f.get());
  // 12 columns less the 5-column label leave 7 for the field.
  f->SetText("1234567890");  // longer than the 7 columns of the field
  app.Draw();
  auto* s = static_cast<MemoryScreen*>(app.screen());
  EXPECT_EQ(s->Text(0, 0, 5), "Tel: ");
  // Yellow and blue are the default theme's label and field colours, since only the text colour
  // was set.
  EXPECT_EQ(s->VisibleAt(0, 0).style.fg, terminal::colors::kYellow);
  EXPECT_EQ(s->VisibleAt(0, 0).style.attrs, terminal::kAttrReverse);  // it has the focus
  EXPECT_EQ(s->VisibleAt(5, 0).style.bg, terminal::colors::kBlue);
  EXPECT_EQ(s->VisibleAt(5, 0).style.fg, terminal::colors::kBlack);
  // Scrolled so that the cursor after the last digit is in view.
  EXPECT_EQ(s->Text(5, 0, 7), "567890 ");
  // 5 + 10 - 4.
  EXPECT_EQ(s->cursor_x(), 11);
  EXPECT_EQ(s->cursor_y(), 0);
  // Without the focus, the label is drawn without reverse.
  app.SetFocus(nullptr);
  app.Draw();
  EXPECT_EQ(s->VisibleAt(0, 0).style.attrs, terminal::kAttrNone);
}

}  // namespace
}  // namespace ruvo::widgets
