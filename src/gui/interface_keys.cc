// The interface's key handling: what each key does in each widget, the
// fields' done actions, and the key help (F1).
#include "common/format.h"
#include "gui/interface.h"
#include "logfilter/log.h"

namespace ruvo::gui {

using logfilter::Log;
using widgets::Key;
using widgets::KeyEvent;

namespace {

constexpr const char* kGlobalHelp =
    "Everywhere\n"
    "  F1            this help; Escape closes it\n"
    "  Ctrl-N        the next conversation with unread messages\n"
    "  Ctrl-C        quit\n";

}  // namespace

std::optional<KeyEvent> Interface::MainChatCapture(const KeyEvent& key) {
  if (key.key == Key::kCtrlC) {
    app_->Stop();
    return std::nullopt;
  }
  if (key.key == Key::kCtrlN) {
    NextUnread();
    return std::nullopt;
  }
  return key;
}

std::optional<KeyEvent> Interface::TelCapture(const KeyEvent& key) {
  if (offers_->HandleKey(key)) return std::nullopt;
  if (offers_->shown() && key.key == Key::kEscape) {
    offers_->Clear();
    ShowOffers(false);
    return std::nullopt;
  }
  if (key.key == Key::kTab) {
    offers_->Clear();
    ShowOffers(false);
    app_->SetFocus(contacts_list_.get());
    return std::nullopt;
  }
  return key;
}

void Interface::TelChanged(const std::string& text) {
  offers_->Update(text);
  ShowOffers(offers_->shown());
  if (IsNameQuery(text) && !offers_->shown()) SetStatus("No contact matches " + text);
}

void Interface::ShowOffers(bool show) {
  if (show == page_stack_->IsVisible(kOffersPage)) return;
  if (show) {
    page_stack_->ShowPage(kOffersPage);
    page_stack_->SendToFront(kOffersPage);
  } else {
    page_stack_->HidePage(kOffersPage);
  }
}

void Interface::TelDone(Key) {
  if (IsNameQuery(tel_field_->text())) {
    // A name: the chosen contact's number, when there is one.
    const ContactOffer* chosen = offers_->chosen();
    if (chosen == nullptr) {
      SetStatus("No contact matches " + tel_field_->text());
      return;
    }
    const std::string picked = chosen->number;
    tel_field_->SetText(picked);  // which ends the offers
    OpenNumber(picked);
    return;
  }
  const std::string number = tel_field_->text();
  if (number.empty()) {
    const int current = contacts_list_->current_item();
    if (current >= 0) tel_field_->SetText(list_.Find(list_.KeyAt(current))->with);
    return;
  }
  OpenNumber(number);
}

void Interface::OpenNumber(const std::string& number) {
  // The list's current entry, the table and the recipient all follow the
  // number: an existing conversation (under any spelling of its number) or
  // a new one, whose entry becomes the current one.
  const bool first = list_.empty();
  const std::string key = list_.Open(number);
  if (first && list_.current_key() == key) return;  // the first-entry rule has shown it
  Show(key, number);
  contacts_list_->SetCurrentItem(list_.IndexOf(key), /*run_changed=*/false);
}

void Interface::ListChanged(int index) {
  if (index < 0 || index >= list_.size()) return;
  tel_field_->SetText(list_.Find(list_.KeyAt(index))->with);
  TelDone(Key::kEnter);
}

void Interface::ItemSelected(const std::string& key) {
  if (const Conversation* conversation = list_.Find(key)) Show(key, conversation->with);
}

std::optional<KeyEvent> Interface::ListCapture(const KeyEvent& key) {
  if (SearchKey(key, false)) return std::nullopt;
  if (key.key == Key::kDelete || (key.key == Key::kRune && key.rune == U'd' && key.mods == 0)) {
    AskDelete();
    return std::nullopt;
  }
  if (key.key != Key::kTab && key.key != Key::kEnter && key.key != Key::kRight) return key;
  const int current = contacts_list_->current_item();
  if (current < 0) {
    // An empty list would do nothing with the key; typing a number is next.
    app_->SetFocus(tel_field_.get());
    return std::nullopt;
  }
  tel_field_->SetText(list_.Find(list_.KeyAt(current))->with);
  TelDone(Key::kEnter);
  if (key.key == Key::kTab) {
    app_->SetFocus(text_field_.get());
  } else if (key.key == Key::kRight) {
    app_->SetFocus(message_table_.get());
  }
  return std::nullopt;
}

std::optional<KeyEvent> Interface::TableCapture(const KeyEvent& key) {
  if (SearchKey(key, true)) return std::nullopt;
  if (key.key == Key::kTab) {
    app_->SetFocus(contacts_list_.get());
    return std::nullopt;  // the table has no use for Tab
  }
  if (key.key == Key::kEnter) {
    OpenPopup();
    return std::nullopt;  // nor for Enter
  }
  if (key.key == Key::kRune && key.mods == terminal::kModNone && key.rune == U'y') {
    CopyMessage();
    return std::nullopt;
  }
  if (key.key == Key::kRune && key.mods == terminal::kModNone && OutboxKey(key.rune)) {
    return std::nullopt;
  }
  return key;
}

bool Interface::OutboxKey(char32_t key) {
  if (outbox_ == nullptr || (key != U'r' && key != U'd' && key != U'k')) return false;
  const OutboxLine* line = shown_->OutboxAt(message_table_->selected_row());
  if (line == nullptr) return false;
  if (!line->can_act) {
    SetStatus("The message is being sent: wait for the phone's answer");
    return true;
  }
  Status done = OkStatus();
  if (key == U'r') {
    done = outbox_->RetryNow(line->id);
  } else if (key == U'd') {
    done = outbox_->Discard(line->id);
  } else if (line->unconfirmed) {
    done = outbox_->Keep(line->id);
  } else {
    SetStatus("Only an unconfirmed message can be kept as sent");
    return true;
  }
  if (!done.ok()) SetStatus(done.error().message());
  // What it did reaches the status line with the outbox's own event.
  return true;
}

std::optional<KeyEvent> Interface::PopupCapture(const KeyEvent& key) {
  if (key.key == Key::kEscape && message_grid_->HasFocus()) {
    page_stack_->HidePage(kPopupPage);
    page_stack_->SwitchToPage(kMainPage);
    app_->SetFocus(message_table_.get());
  }
  return key;
}

std::optional<KeyEvent> Interface::TextCapture(const KeyEvent& key) {
  if (key.key == Key::kTab) {
    tel_field_->SetText("");
    app_->SetFocus(tel_field_.get());
    return std::nullopt;
  }
  if (key.key == Key::kCtrlE) {
    EditDraft();
    return std::nullopt;
  }
  SetStatus("");
  return key;
}

void Interface::TextDone(Key key) {
  const std::string msg = text_field_->text();
  if (msg.empty()) return;
  if (list_.recipient().empty()) {
    SetStatus("Choose a recipient");
    return;
  }
  if (key != Key::kEnter) return;

  const std::string number = list_.recipient();
  if (outbox_ != nullptr) {
    // Written to the outbox before its line shows; the sender does the rest.
    Result<uint64_t> queued = outbox_->Add(number, msg);
    if (!queued.ok()) {
      Log("Error: %s", queued.error().message());
      SetStatus(Sprintf("Not queued for %s: %s", number, queued.error().message()));
      return;  // the text stays in the field
    }
    text_field_->SetText("");
    list_.DropDraft();
    RefreshOutboxLines();
    message_table_->ScrollToEnd();
    message_table_->Select(shown_->row_count() - 1, 0);
    if (settings_.recent_first) list_.MoveToTop(list_.current_key());
    return;
  }
  if (Status sent = sender_.SendMessageTries(number, msg, 0); !sent.ok()) {
    Log("Error: sending message: %s", sent.error().message());
    SetStatus(sent.error().message());
    status_send_error_ = true;
    return;
  }

  const std::chrono::system_clock::time_point now = now_();
  // The SMS has left the phone, so the line is shown whatever the store
  // says; a failed write is reported so the user knows it was not kept.
  if (Status recorded = store_.RecordMessage(true, number, msg, now); !recorded.ok()) {
    Log("Error: %s", recorded.error().message());
    SetStatus(recorded.error().message());
    status_send_error_ = true;
  } else if (status_send_error_) {
    SetStatus("");  // the error of an earlier send no longer holds
  }
  list_.Append(number, ConversationLine{true, now, msg});
  ShowCurrent();
  text_field_->SetText("");
  Log("Trace: successful message send to %s", number);
}

std::optional<KeyEvent> Interface::AppCapture(const KeyEvent& key) {
  if (page_stack_->IsVisible(kConfirmPage)) return ConfirmCapture(key);
  const bool help_open = page_stack_->IsVisible(kHelpPage);
  if (key.key == Key::kF1 && !help_open) {
    OpenHelp();
    return std::nullopt;
  }
  if (key.key == Key::kEscape && help_open) {
    CloseHelp();
    return std::nullopt;
  }
  return key;
}

void Interface::OpenHelp() {
  focus_before_help_ = app_->focus();
  help_view_->SetText(HelpText(focus_before_help_));
  help_view_->ScrollToBeginning();
  page_stack_->ShowPage(kHelpPage);
  page_stack_->SendToFront(kHelpPage);
  app_->SetFocus(help_grid_.get());
}

void Interface::CloseHelp() {
  page_stack_->HidePage(kHelpPage);
  app_->SetFocus(focus_before_help_ != nullptr ? focus_before_help_ : contacts_list_.get());
  focus_before_help_ = nullptr;
}

std::string Interface::HelpText(widgets::Widget* focus) const {
  std::string text;
  if (focus == contacts_list_.get()) {
    text =
        "Contacts: one entry per conversation\n"
        "  Up, Down      choose a conversation and show it\n"
        "  PgUp, PgDn    move by a page; Home, End: the first, the last\n"
        "  Enter, Space  show the chosen conversation\n"
        "  Tab           show it and write to it in Text:\n"
        "  Right         show it and go to its messages\n"
        "  /             search every conversation\n"
        "  d, Delete     delete the conversation (asks first)\n";
  } else if (focus == tel_field_.get()) {
    text =
        "Tel: the number to write to\n"
        "  0-9, +        type a number (\"+\" only first)\n"
        "  letters       type a contact's name: Up, Down choose a number offered\n"
        "  Enter         open that number's conversation, or start a new one\n"
        "  Tab           go to the contacts\n"
        "  Left, Right, Home, End, Backspace, Delete   move and delete\n"
        "  Ctrl-U, Ctrl-K, Ctrl-W   delete the line, to its end, the word before\n"
        "  paste         keeps only the digits (and a leading +)\n";
  } else if (focus == message_table_.get()) {
    text =
        "Messages of the conversation on show\n"
        "  Up, Down      choose a message; PgUp, PgDn, Home, End move further\n"
        "  Enter         open the chosen message\n"
        "  y             copy the chosen message to the clipboard\n"
        "  Tab           go to the contacts\n"
        "  /             search every conversation\n"
        "  n, N          the next, previous match of the last search here\n"
        "On a message not yet taken by the phone (queued, failed, unconfirmed):\n"
        "  r             send it again now\n"
        "  d             discard it\n"
        "  k             unconfirmed: keep it as sent (it did arrive)\n";
  } else if (focus == text_field_.get()) {
    text =
        "Text: the message to send\n"
        "  Enter         send it to the number in Tel:\n"
        "  Alt-Enter     a line break (shown as \u21B5)\n"
        "  Ctrl-E        write it in $VISUAL, $EDITOR or vi\n"
        "  the counter at the right: characters used of this SMS, and the SMS\n"
        "                it takes (\"12/67 \u00d73\")\n"
        "  Tab           choose another number (empties Tel:)\n"
        "  Left, Right, Home, End, Backspace, Delete   move and delete\n"
        "  Ctrl-U, Ctrl-K, Ctrl-W   delete the line, to its end, the word before\n"
        "  paste         inserts the text, line breaks kept (shown as \u21B5);\n"
        "                a paste never sends\n";
  } else if (focus == message_view_.get()) {
    text =
        "Message\n"
        "  Up, Down, PgUp, PgDn, Home, End   scroll the message\n"
        "  Escape        close the message\n";
  }
  if (!text.empty()) text += "\n";
  return text + kGlobalHelp;
}

}  // namespace ruvo::gui
