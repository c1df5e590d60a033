// Reading and writing as the interface does it beyond the basic keys: the
// SMS counter and line breaks in "Text: ", the external editor, copying a
// message, deleting a conversation, jumping to the next unread one, when a
// conversation counts as read, a push that leaves the reader's place alone,
// and the conversation shown again at start.
#include "common/format.h"
#include "gui/interface.h"
#include "logfilter/log.h"
#include "smscount/sms_count.h"
#include "userstate/shown_state.h"
#include "widgets/external_editor.h"

namespace ruvo::gui {

using logfilter::Log;
using widgets::Key;
using widgets::KeyEvent;

namespace {

// Passing over a conversation in the list is not reading it; staying on it
// this long is.
constexpr auto kReadAfter = std::chrono::seconds(2);

// The confirmation box: wide enough for the question with a long name.
constexpr int kConfirmWidth = 60;
constexpr int kConfirmHeight = 5;

}  // namespace

void Interface::BuildReading() {
  text_field_->SetLineBreaks(true);
  text_field_->SetRightTextFunc([](const std::string& text) {
    return text.empty() ? std::string() : smscount::FormatSmsCount(smscount::CountSms(text));
  });
  tel_field_->SetDoneFunc([this](Key key) { TelEnter(key); });
  app_->SetFocusChangedFunc([this](widgets::Widget* focus) { FocusChanged(focus); });

  confirm_view_ = std::make_shared<widgets::TextView>();
  confirm_view_->SetWrap(true);
  confirm_view_->SetWordWrap(true);
  confirm_view_->SetScrollable(true);
  confirm_view_->SetBorder(true);
  confirm_view_->SetBorderPadding(1, 0, 1, 1);
  confirm_grid_ = std::make_shared<widgets::Grid>();
  confirm_grid_->SetColumns({0, kConfirmWidth, 0});
  confirm_grid_->SetRows({0, kConfirmHeight, 0});
  confirm_grid_->SetClearBackground(false);
  confirm_grid_->SetFitToArea(true);
  confirm_grid_->AddItem(confirm_view_, 1, 1, 1, 1, 0, 0, true);
}

void Interface::TelEnter(Key key) {
  const bool opens = !tel_field_->text().empty();
  TelDone(key);
  // The number is chosen: what is typed next is the message.
  if (key == Key::kEnter && opens && !list_.current_key().empty()) {
    app_->SetFocus(text_field_.get());
  }
}

void Interface::FocusChanged(widgets::Widget* focus) {
  if (focus == message_table_.get() || focus == text_field_.get()) {
    if (!list_.current_key().empty()) MarkRead(list_.current_key());
  }
}

void Interface::StartReading() {
  // Only the conversation on show now can become read by staying on show.
  if (read_timer_ != 0) app_->CancelTimer(read_timer_);
  read_timer_ = 0;
  const std::string key = list_.current_key();
  // Timed even without a count: an attached screen may learn the counts
  // only after its first conversation is on show.
  if (key.empty()) return;
  widgets::Widget* focus = app_->focus();
  if (focus == message_table_.get() || focus == text_field_.get()) {
    MarkRead(key);
    return;
  }
  // The timer belongs to the application, which this interface owns.
  read_timer_ = app_->AddTimer(kReadAfter, [this, key] {
    read_timer_ = 0;
    if (list_.current_key() == key) MarkRead(key);
  });
}

void Interface::MarkRead(const std::string& key) {
  // Attached to a service, the count is the service's: it clears it on
  // every screen and tells this one too.
  if (service_ != nullptr && list_.unread(key) > 0) service_->MarkRead(key);
  list_.MarkRead(key);
}

void Interface::NextUnread() {
  const int size = list_.size();
  const int current = list_.IndexOf(list_.current_key());
  const int from = std::max(0, current);
  // The one on show counts only when nothing is on show.
  for (int step = current < 0 ? 0 : 1; step < size; ++step) {
    const int index = (from + step) % size;
    const std::string& key = list_.KeyAt(index);
    if (list_.unread(key) == 0) continue;
    const std::string with = list_.Find(key)->with;
    tel_field_->SetText(with);
    contacts_list_->SetCurrentItem(index, /*run_changed=*/false);
    Show(key, with);
    return;
  }
  SetStatus("No other conversation has unread messages");
}

void Interface::EditDraft() {
  terminal::Screen* screen = app_->screen();
  if (screen == nullptr) return;
  Result<std::string> edited = widgets::EditInEditor(*screen, text_field_->text());
  if (!edited.ok()) {
    SetStatus(edited.error().message());
    return;
  }
  text_field_->SetText(std::move(*edited));
}

void Interface::CopyMessage() {
  const int row = message_table_->selected_row();
  std::string text;
  if (const OutboxLine* line = shown_->OutboxAt(row)) {
    text = line->msg;
  } else if (row >= 0 && static_cast<size_t>(row) < shown_->texts.size()) {
    text = shown_->texts[static_cast<size_t>(row)].msg;
  } else {
    return;
  }
  if (terminal::Screen* screen = app_->screen()) screen->SetClipboard(text);
  SetStatus("Copied the message to the clipboard");
}

void Interface::AskDelete() {
  const int index = contacts_list_->current_item();
  if (index < 0 || index >= list_.size()) return;
  const std::string key = list_.KeyAt(index);
  const Conversation* conversation = list_.Find(key);
  if (conversation == nullptr) return;
  std::string name = DisplayName(conversation->with);
  if (name.empty()) name = conversation->with;
  const size_t count = conversation->texts.size();
  confirm_view_->SetText(Sprintf("Delete the conversation with %s (%d %s)? y/n", name,
                                 static_cast<int64_t>(count), count == 1 ? "message" : "messages"));
  on_confirm_ = [this, key] { DeleteConversation(key); };
  focus_before_confirm_ = app_->focus();
  page_stack_->ShowPage(kConfirmPage);
  page_stack_->SendToFront(kConfirmPage);
  app_->SetFocus(confirm_grid_.get());
}

std::optional<KeyEvent> Interface::ConfirmCapture(const KeyEvent& key) {
  if (!page_stack_->IsVisible(kConfirmPage)) return key;
  if (key.key == Key::kCtrlC) return key;
  page_stack_->HidePage(kConfirmPage);
  std::function<void()> confirmed = std::move(on_confirm_);
  on_confirm_ = nullptr;
  app_->SetFocus(focus_before_confirm_ != nullptr ? focus_before_confirm_ : contacts_list_.get());
  focus_before_confirm_ = nullptr;
  const bool yes = key.key == Key::kRune && (key.rune == U'y' || key.rune == U'Y') &&
                   (key.mods & ~terminal::kModShift) == 0;
  if (yes && confirmed) confirmed();
  return std::nullopt;
}

void Interface::DeleteConversation(const std::string& key) {
  const Conversation* conversation = list_.Find(key);
  if (conversation == nullptr) return;
  const std::string number = conversation->with;
  // What still waits in the outbox for it would make the conversation anew.
  if (outbox_ != nullptr) {
    for (const outbox::Entry& e : outbox_->Snapshot()) {
      if (list_.KeyOf(e.number) == key) (void)outbox_->Discard(e.id);
    }
  }
  // Every spelling's bucket goes: one left behind would bring the entry
  // back with the next reading of the list.
  for (const std::string& bucket : list_.BucketKeys(key)) {
    Status deleted = store_.DeleteConversation(bucket);
    if (!deleted.ok() && deleted.error().message() != "bucket not found") {
      SetStatus(Sprintf("Not deleted: %s", deleted.error().message()));
      return;
    }
  }
  ForgetConversation(key);
  SetStatus(Sprintf("Deleted the conversation with %s", number));
}

void Interface::ForgetConversation(const std::string& key) {
  if (list_.Find(key) == nullptr) return;
  const bool on_show = list_.current_key() == key;
  if (on_show) {
    text_field_->SetText("");
    tel_field_->SetText("");
  }
  list_.Forget(key);
  // The list is read again without it; its first entry is shown when the
  // deleted one was.
  const std::string keep_key = on_show ? std::string() : list_.current_key();
  const std::string keep_recipient = list_.recipient();
  list_.Load(store_.GetConversationHeads(), store_, true);
  list_.Forget(key);
  if (!keep_key.empty() && list_.Find(keep_key) != nullptr) {
    Show(keep_key, keep_recipient);
    contacts_list_->SetCurrentItem(list_.IndexOf(keep_key), /*run_changed=*/false);
  } else if (list_.current_key().empty()) {
    ShowCurrent();
  }
  RefreshOutboxLines();
}

bool Interface::KeepPlace(const std::string& from) {
  const int selected = message_table_->selected_row();
  if (selected < 0 || selected >= shown_->row_count() - 1) return false;
  ReshowCurrent();
  std::string name = DisplayName(from);
  if (name.empty()) name = from;
  SetStatus(Sprintf("New message from %s \u2014 End to see it", name));
  return true;
}

void Interface::ShowKept() {
  if (shown_path_.empty()) return;
  Result<std::string> key = userstate::LoadShown(shown_path_);
  if (!key.ok()) {
    Log("Error: %s", key.error().message());
    return;
  }
  const Conversation* conversation = list_.Find(*key);
  if (key->empty() || conversation == nullptr || list_.current_key() == *key) return;
  tel_field_->SetText(conversation->with);
  Show(*key, conversation->with);
  contacts_list_->SetCurrentItem(list_.IndexOf(*key), /*run_changed=*/false);
}

void Interface::SaveShown() {
  if (shown_path_.empty() || list_.current_key().empty()) return;
  if (Status saved = userstate::SaveShown(shown_path_, list_.current_key()); !saved.ok()) {
    Log("Error: %s", saved.error().message());
  }
}

}  // namespace ruvo::gui
