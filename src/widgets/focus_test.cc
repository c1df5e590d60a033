// Focus moves and the key chain from the root to the focused widget.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "terminal/memory_screen.h"
#include "widgets/application.h"
#include "widgets/flex.h"
#include "widgets/input_field.h"
#include "widgets/list.h"
#include "widgets/pages.h"

namespace ruvo::widgets {
namespace {

// Builds root (a column) → pages → column → list and field. The field is the column's focus item
// and the pages are the root's. Every widget's input capture logs its name and consumes the key at
// the widget named by consume_at_.
class FocusTest : public ::testing::Test {
 protected:
  FocusTest() : app_(std::make_unique<terminal::MemoryScreen>()) {
    column_->AddItem(list_, 0, 1, false);
    // Fixed at one row and marked for focus, so focus handed to the column goes to the field.
    column_->AddItem(field_, 1, 0, true);
    pages_->AddPage("main", column_, true, true);
    root_->AddItem(pages_, 0, 1, true);
    app_.SetRoot(root_, true);
    for (auto [w, name] : {std::pair<Widget*, const char*>{root_.get(), "root"},
                           {pages_.get(), "pages"},
                           {column_.get(), "column"},
                           {field_.get(), "field"},
                           {list_.get(), "list"}}) {
      w->SetInputCapture(
          [this, name = std::string(name)](const KeyEvent& k) -> std::optional<KeyEvent> {
            log_.push_back(name);
            // Returning nullopt consumes the key, so the rest of the chain never sees it.
            if (name == consume_at_) return std::nullopt;
            return k;
          });
    }
  }

  std::shared_ptr<Flex> root_ = std::make_shared<Flex>(Flex::Direction::kColumn);
  std::shared_ptr<Pages> pages_ = std::make_shared<Pages>();
  std::shared_ptr<Flex> column_ = std::make_shared<Flex>(Flex::Direction::kColumn);
  std::shared_ptr<List> list_ = std::make_shared<List>();
  std::shared_ptr<InputField> field_ = std::make_shared<InputField>();
  Application app_;
  std::vector<std::string> log_;
  std::string consume_at_;
};

TEST_F(FocusTest, ContainerPassesFocusToItsFocusItem) {
  // Focus given to a container follows FocusTarget down: root to pages to column to field.
  app_.SetFocus(root_.get());
  EXPECT_EQ(app_.focus(), field_.get());
  // Containers on the path report HasFocus too; the list, a sibling, does not.
  EXPECT_TRUE(root_->HasFocus());
  EXPECT_TRUE(column_->HasFocus());
  EXPECT_FALSE(list_->HasFocus());
  app_.SetFocus(list_.get());
  EXPECT_TRUE(list_->HasFocus());
  EXPECT_FALSE(field_->HasFocus());
}

TEST_F(FocusTest, CapturesSeeTheKeyRootFirstAndCanConsumeIt) {
  app_.SetFocus(root_.get());
  app_.HandleKey(KeyEvent::Char('a'));
  // The capture chain runs from the root down to the focused field, which then inserts the key.
  EXPECT_EQ(log_, (std::vector<std::string>{"root", "pages", "column", "field"}));
  EXPECT_EQ(field_->text(), "a");

  log_.clear();
  // Consumed at pages, so the column and field captures never run and the text stays "a".
  consume_at_ = "pages";
  app_.HandleKey(KeyEvent::Char('b'));
  EXPECT_EQ(log_, (std::vector<std::string>{"root", "pages"}));
  EXPECT_EQ(field_->text(), "a");
}

TEST_F(FocusTest, CaptureMayReplaceTheKey) {
  app_.SetFocus(field_.get());
  // Replaces the logging capture on the column; the key it returns is the one the field receives.
  // 'q' - 'a' + 'A' gives 'Q'.
  column_->SetInputCapture([](const KeyEvent& k) -> std::optional<KeyEvent> {
    if (k.key == Key::kRune) return KeyEvent::Char(k.rune - 'a' + 'A');
    return k;
  });
  app_.HandleKey(KeyEvent::Char('q'));
  EXPECT_EQ(field_->text(), "Q");
}

TEST_F(FocusTest, KeyGoesToTheWidgetItWasMeantForWhenACaptureMovesTheFocus) {
  // A capture that moves the focus and lets the key pass: the key still ends
  // at the widget that had the focus when it arrived.
  app_.SetFocus(field_.get());
  field_->SetInputCapture([this](const KeyEvent& k) -> std::optional<KeyEvent> {
    // Moves the focus during the chain; the key is still delivered to the field that had it.
    app_.SetFocus(list_.get());
    return k;
  });
  app_.HandleKey(KeyEvent::Char('z'));
  EXPECT_EQ(field_->text(), "z");
  EXPECT_EQ(app_.focus(), list_.get());
}

}  // namespace
}  // namespace ruvo::widgets
