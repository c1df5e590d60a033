// The interface's side of the search panel: opening and closing it over
// what was on show, opening a result, and n / N in the table.
#include "gui/interface.h"

namespace ruvo::gui {

using widgets::Key;
using widgets::KeyEvent;

bool Interface::SearchKey(const KeyEvent& key, bool in_table) {
  if (search_panel_ == nullptr || key.key != Key::kRune || key.mods != terminal::kModNone) {
    return false;
  }
  if (key.rune == U'/') {
    OpenSearch();
    return true;
  }
  if (!in_table || (key.rune != U'n' && key.rune != U'N') || !found_query_) return false;
  const int row =
      NextMatchingRow(*shown_, *found_query_, message_table_->selected_row(), key.rune == U'N');
  if (row >= 0) message_table_->Select(row, 0);
  return true;
}

void Interface::OpenSearch() {
  focus_before_search_ = app_->focus();
  page_stack_->ShowPage(kSearchPage);
  page_stack_->SendToFront(kSearchPage);
  app_->SetFocus(&search_panel_->field());
}

void Interface::CloseSearch() {
  page_stack_->HidePage(kSearchPage);
  app_->SetFocus(focus_before_search_ != nullptr ? focus_before_search_ : contacts_list_.get());
}

void Interface::OpenFound(const search::Found& found) {
  page_stack_->HidePage(kSearchPage);
  // Found in one of the store's conversations; shown in the entry of its
  // person-number.
  const std::string key = list_.KeyOfBucket(found.conversation);
  const Conversation* conversation = list_.Find(key);
  if (conversation == nullptr) {
    // Not in the list (yet): what was on show stays.
    app_->SetFocus(focus_before_search_ != nullptr ? focus_before_search_ : contacts_list_.get());
    return;
  }
  const std::string with = conversation->with;
  tel_field_->SetText(with);
  Show(key, with);
  if (const int index = list_.IndexOf(key); index >= 0) {
    contacts_list_->SetCurrentItem(index, false);
  }
  // Every message of a conversation found by its contact's name or number
  // was a result: n and N step through those that hold the other terms.
  found_query_ = search::TermsLeftForTexts(
      search_panel_->query(), found.conversation,
      {.name = DisplayName(with), .e164 = list_.numbers().E164(with).value_or("")});
  int row = -1;
  if (found.pending) {
    for (size_t i = 0; i < shown_->outbox.size(); ++i) {
      if (shown_->outbox[i].msg == found.record.text) {
        row = static_cast<int>(shown_->texts.size() + i);
      }
    }
  } else {
    row = RowOfMessage(*shown_, found.record.received_stamp, found.record.text);
  }
  if (row >= 0) message_table_->Select(row, 0);
  app_->SetFocus(message_table_.get());
}

}  // namespace ruvo::gui
