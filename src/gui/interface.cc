#include "gui/interface.h"

#include "userstate/draft_state.h"

#include <thread>
#include <utility>

#include <algorithm>

#include "common/format.h"
#include "logfilter/log.h"
#include "server/message_store.h"
#include "terminal/style.h"

namespace ruvo::gui {

using logfilter::Log;
using widgets::Key;
using widgets::KeyEvent;

namespace {

bool IsDigit(char32_t c) { return c >= U'0' && c <= U'9'; }

// What "Tel: " takes: digits, and a "+" as the first character only.
bool TelAccepts(const std::string& text, std::optional<char32_t> ch) {
  if (!ch.has_value()) return false;
  if (IsDigit(*ch)) return true;
  return *ch == U'+' && text.find('+') == 0 && text.find('+', 1) == std::string::npos;
}

// The conversation a number belongs to: its bucket's name in the store.
std::string ConversationKey(std::string_view number) { return server::NormalizeNumber(number); }

// The size of the help box; like the message popup it is cut off on a
// smaller screen.
constexpr int kHelpWidth = 78;
constexpr int kHelpHeight = 16;

constexpr const char* kGlobalHelp =
    "Everywhere\n"
    "  F1            this help; Escape closes it\n"
    "  Ctrl-C        quit\n";

// Room for the first bytes of a received text in the trace line.
constexpr size_t kTraceTextBytes = 10;

}  // namespace

Interface::Interface(Token, ConversationStore& store, MessageSender& sender, Options options)
    : store_(store),
      sender_(sender),
      now_(std::move(options.now)),
      settings_(options.settings),
      unread_path_(std::move(options.unread_path)),
      display_name_(std::move(options.display_name)),
      on_received_(std::move(options.on_received)),
      outbox_(options.outbox),
      service_(options.service),
      drafts_path_(std::move(options.drafts_path)) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
  app_ = std::make_unique<widgets::Application>(std::move(options.screen));
}

Interface::~Interface() {
  if (outbox_ != nullptr) outbox_->Unsubscribe(outbox_token_);
}

std::shared_ptr<Interface> Interface::Build(ConversationStore& store, MessageSender& sender,
                                            std::shared_ptr<logfilter::StatusLines> log_lines,
                                            Options options) {
  auto self = std::make_shared<Interface>(Token{}, store, sender, std::move(options));
  self->BuildWidgets();
  self->StartStatusFeeder(std::move(log_lines));

  // Pushes may already be arriving: they wait in the update queue until the
  // loop runs, after the load below.
  std::weak_ptr<Interface> weak = self;
  sender.SetReceiveMessage([weak](const std::string& from, std::chrono::system_clock::time_point at,
                                  const std::string& msg) {
    if (auto live = weak.lock()) live->OnReceived(from, at, msg);
  });
  sender.SetPushHandled([weak](const Status& outcome) {
    if (auto live = weak.lock()) live->OnPushHandled(outcome);
  });

  if (self->service_ == nullptr && self->settings_.unread && !self->unread_path_.empty()) {
    Result<userstate::UnreadCounts> counts = userstate::LoadUnreadCounts(self->unread_path_);
    if (counts.ok()) {
      self->unread_ = std::move(*counts);
    } else {
      Log("Error: reading unread counts: %s", counts.error().message());
    }
  }

  if (!self->drafts_path_.empty()) {
    Result<userstate::Drafts> drafts = userstate::LoadDrafts(self->drafts_path_);
    if (drafts.ok()) {
      self->drafts_ = std::move(*drafts);
    } else {
      Log("Error: reading drafts: %s", drafts.error().message());
    }
  }

  // The list's change action is in place, so the first entry shows its
  // conversation as it is added. The list kept from the last run is shown
  // first when there is one: reading the store's list touches a page of the
  // file per few dozen conversations, which the first frame need not wait
  // for. The store's list follows right after the first frame and replaces
  // it where it differs, before any key is handled.
  if (std::optional<std::vector<server::ConversationHead>> remembered = store.RememberedHeads()) {
    self->unchecked_heads_ = *remembered;
    self->LoadConversations(std::move(*remembered), false);
    self->app_->AfterFirstFrame([raw = self.get()] { raw->CheckConversations(); });
  } else {
    self->LoadConversations(store.GetConversationHeads(), true);
  }

  if (self->outbox_ != nullptr) {
    self->outbox_token_ = self->outbox_->Subscribe([weak](const outbox::Event& event) {
      if (auto live = weak.lock()) live->OnOutboxEvent(event);
    });
    self->RefreshOutboxLines();
  }

  self->page_stack_->AddPage(kMainPage, self->main_chat_flex_, true, true);
  self->page_stack_->AddPage(kPopupPage, self->message_grid_, true, false);
  self->page_stack_->AddPage(kHelpPage, self->help_grid_, true, false);
  self->app_->SetInputCapture(
      [raw = self.get()](const KeyEvent& key) { return raw->AppCapture(key); });
  self->app_->SetRoot(self->root_flex_, true);
  self->app_->SetFocus(self->contacts_list_.get());
  if (self->service_ != nullptr) {
    self->app_->SetTerminalFocusFunc(
        [raw = self.get()](bool focus) { raw->service_->Showing(raw->current_key_, focus); });
  }
  return self;
}

void Interface::BuildWidgets() {
  const terminal::Color field_text = terminal::colors::kBlack;

  page_stack_ = std::make_shared<widgets::Pages>();

  tel_field_ = std::make_shared<widgets::InputField>();
  tel_field_->SetLabel("Tel: ");
  // Only digits and a leading "+" can be typed (or pasted: the field asks
  // about each pasted character as if typed). Text the program puts there
  // itself is not checked.
  tel_field_->SetAcceptanceFunc(TelAccepts);
  tel_field_->SetFieldTextColor(field_text);

  contacts_list_ = std::make_shared<widgets::List>();
  contacts_list_->SetBorder(true);
  contacts_list_->SetTitle(" Contacts ");
  contacts_list_->ShowSecondaryText(false);
  contacts_list_->SetSelectedFocusOnly(true);

  message_table_ = std::make_shared<widgets::Table>();
  message_table_->SetSelectable(true, false);
  message_table_->SetBorder(true);
  message_table_->SetTitle(" Messages ");

  message_view_ = std::make_shared<widgets::TextView>();
  message_view_->SetDynamicColors(true);
  message_view_->SetScrollable(true);
  message_view_->SetWrap(true);
  message_view_->SetWordWrap(true);
  message_view_->SetTextAlign(widgets::Align::kLeft);
  message_view_->SetBorderPadding(1, 1, 1, 1);
  message_frame_ = std::make_shared<widgets::Flex>(widgets::Flex::Direction::kColumn);
  message_frame_->AddItem(message_view_, 0, 1, true);
  message_frame_->SetBorder(true);
  message_frame_->SetTitle(" Message ");
  message_grid_ = std::make_shared<widgets::Grid>();
  message_grid_->SetColumns({0, 80, 0});
  message_grid_->SetRows({0, 30, 0});
  message_grid_->SetClearBackground(false);
  message_grid_->AddItem(message_frame_, 1, 1, 1, 1, 0, 0, true);
  message_frame_->SetInputCapture([this](const KeyEvent& key) { return PopupCapture(key); });

  status_view_ = std::make_shared<widgets::TextView>();
  status_view_->SetText("");

  message_table_->SetInputCapture([this](const KeyEvent& key) { return TableCapture(key); });

  text_field_ = std::make_shared<widgets::InputField>();
  text_field_->SetInputCapture([this](const KeyEvent& key) { return TextCapture(key); });
  text_field_->SetDoneFunc([this](Key key) { TextDone(key); });
  text_field_->SetLabel("Text: ");
  text_field_->SetFieldTextColor(field_text);

  tel_field_->SetDoneFunc([this](Key key) { TelDone(key); });
  tel_field_->SetInputCapture([this](const KeyEvent& key) { return TelCapture(key); });
  contacts_list_->SetChangedFunc(
      [this](int index, const std::string&, const std::string&) { ListChanged(index); });
  contacts_list_->SetInputCapture([this](const KeyEvent& key) { return ListCapture(key); });

  chat_column_ = std::make_shared<widgets::Flex>(widgets::Flex::Direction::kColumn);
  chat_column_->AddItem(tel_field_, 1, 0, false);
  chat_column_->AddItem(message_table_, 0, 1, false);
  chat_column_->AddItem(text_field_, 1, 0, true);

  main_chat_flex_ = std::make_shared<widgets::Flex>(widgets::Flex::Direction::kRow);
  main_chat_flex_->AddItem(contacts_list_, 0, 1, false);
  main_chat_flex_->AddItem(chat_column_, 0, 3, true);
  main_chat_flex_->SetInputCapture([this](const KeyEvent& key) { return MainChatCapture(key); });

  help_view_ = std::make_shared<widgets::TextView>();
  help_view_->SetScrollable(true);
  help_view_->SetWrap(true);
  help_view_->SetWordWrap(true);
  help_view_->SetBorder(true);
  help_view_->SetTitle(" Keys ");
  help_view_->SetBorderPadding(0, 0, 1, 1);
  help_grid_ = std::make_shared<widgets::Grid>();
  help_grid_->SetColumns({0, kHelpWidth, 0});
  help_grid_->SetRows({0, kHelpHeight, 0});
  help_grid_->SetClearBackground(false);
  help_grid_->AddItem(help_view_, 1, 1, 1, 1, 0, 0, true);

  root_flex_ = std::make_shared<widgets::Flex>(widgets::Flex::Direction::kColumn);
  root_flex_->AddItem(status_view_, 1, 0, false);
  root_flex_->AddItem(page_stack_, 0, 1, true);
}

void Interface::StartStatusFeeder(std::shared_ptr<logfilter::StatusLines> log_lines) {
  if (!log_lines) return;
  std::weak_ptr<Interface> weak = weak_from_this();
  // Lines reach the status line one at a time, in channel order, each
  // replacing the one before, unless the interface has said something
  // itself since the line was logged: a send's outcome outranks the client's
  // log line about the same send, which the store held back. The task ends
  // with the channel, with the interface, or once the loop has stopped.
  std::thread([weak, log_lines = std::move(log_lines)] {
    while (std::optional<logfilter::StatusLine> line = log_lines->Receive()) {
      std::shared_ptr<Interface> self = weak.lock();
      if (!self) return;
      Interface* ui = self.get();
      if (!ui->app_->QueueUpdateDraw([ui, line = std::move(*line)]() mutable {
            if (line.logged < ui->status_said_at_) return;
            if (!ui->push_error_.LineArrives(line.text)) return;
            ui->status_send_error_ = false;
            ui->status_view_->SetText(std::move(line.text));
          })) {
        return;
      }
    }
  }).detach();
}

void Interface::LoadConversations(std::vector<server::ConversationHead> heads, bool exact) {
  struct Loaded {
    ConversationMap::iterator conversation;
    int64_t newest = 0;  // the received_stamp of the bucket's last record
  };
  last_heads_ = heads;
  std::vector<Loaded> order;
  order.reserve(heads.size());
  entries_.reserve(entries_.size() + heads.size());
  // A conversation's lines are read when first used (its showing, mostly).
  // The heads come in key order, so each goes at the map's end.
  for (server::ConversationHead& head : heads) {
    Conversation conversation(head.from);
    conversation.texts = LazyTexts(store_, head);
    const auto at = conversation_map_.insert_or_assign(conversation_map_.end(), std::move(head.key),
                                                       std::move(conversation));
    order.push_back(Loaded{at, head.newest});
  }
  if (settings_.recent_first) {
    std::stable_sort(order.begin(), order.end(),
                     [](const Loaded& a, const Loaded& b) { return a.newest > b.newest; });
  }
  // Counts of conversations that are gone are dropped with the next save
  // (a list kept from the last run may lack conversations stored since).
  if (exact) {
    std::erase_if(unread_,
                  [&](const auto& entry) { return !conversation_map_.contains(entry.first); });
  }
  for (const Loaded& loaded : order) {
    const auto& [key, conversation] = *loaded.conversation;
    AddEntry(key, LabelFor(key, conversation.with), false);
  }
}

void Interface::CheckConversations() {
  if (!unchecked_heads_) return;
  std::vector<server::ConversationHead> heads = store_.GetConversationHeads();
  const bool same = heads == *unchecked_heads_;
  unchecked_heads_.reset();
  if (same) return;
  // Nothing was typed yet, so the list starts over as if read first.
  entries_.clear();
  contacts_list_->Clear();
  conversation_map_.clear();
  current_key_.clear();
  current_conversation_ = Conversation();
  ShowConversation(current_conversation_);
  tel_field_->SetText("");
  LoadConversations(std::move(heads), true);
}

void Interface::AddEntry(const std::string& key, bool at_top) { AddEntry(key, Label(key), at_top); }

void Interface::AddEntry(const std::string& key, std::string label, bool at_top) {
  // The key is known before the list runs its first-entry rule.
  entries_.push_back(key);
  contacts_list_->AddItem(std::move(label), "", [this, key] { ItemSelected(key); });
  if (at_top) MoveEntryToTop(key);
}

int Interface::EntryIndex(std::string_view key) const {
  const auto it = std::find(entries_.begin(), entries_.end(), key);
  return it == entries_.end() ? -1 : static_cast<int>(it - entries_.begin());
}

void Interface::MoveEntryToTop(const std::string& key) {
  const int index = EntryIndex(key);
  if (index <= 0) return;
  contacts_list_->MoveItem(index, 0);
  std::rotate(entries_.begin(), entries_.begin() + index, entries_.begin() + index + 1);
}

std::string Interface::DisplayName(std::string_view number) const {
  return display_name_ ? display_name_(number) : std::string();
}

void Interface::SetDisplayName(DisplayNameFunc names) {
  display_name_ = std::move(names);
  for (size_t i = 0; i < entries_.size(); ++i)
    contacts_list_->SetMainText(static_cast<int>(i), Label(entries_[i]));
}

std::string Interface::Label(const std::string& key) const {
  const auto it = conversation_map_.find(key);
  return LabelFor(key, it != conversation_map_.end() ? it->second.with : key);
}

std::string Interface::LabelFor(const std::string& key, const std::string& number) const {
  std::string label = DisplayName(number);
  if (label.empty()) label = number;
  if (settings_.unread) {
    if (const auto count = unread_.find(key); count != unread_.end() && count->second > 0) {
      label += Sprintf(" (%d)", static_cast<int64_t>(count->second));
    }
  }
  return label;
}

void Interface::RefreshLabel(const std::string& key) {
  const int index = EntryIndex(key);
  if (index >= 0) contacts_list_->SetMainText(index, Label(key));
}

void Interface::Show(const std::string& key, const std::string& recipient) {
  const auto it = conversation_map_.find(key);
  if (it == conversation_map_.end()) return;
  current_conversation_ = it->second;
  current_conversation_.with = recipient;
  current_key_ = key;
  SwitchDraft(key);
  ShowConversation(current_conversation_);
  if (service_ != nullptr) {
    // The service clears the count and tells every screen.
    service_->Showing(key, app_->TerminalHasFocus());
  } else if (unread_.erase(key) > 0) {
    RefreshLabel(key);
    SaveUnread();
  }
}

void Interface::SaveUnread() {
  if (!settings_.unread || unread_path_.empty()) return;
  Status saved = userstate::SaveUnreadCounts(unread_path_, unread_);
  if (!saved.ok() && !unread_save_failed_) {
    unread_save_failed_ = true;  // once: the counts still work for this run
    Log("Error: saving unread counts: %s", saved.error().message());
  }
}

void Interface::SetStatus(std::string text) {
  status_said_at_ = std::chrono::steady_clock::now();
  status_send_error_ = false;
  push_error_.Replaced();
  status_view_->SetText(std::move(text));
}

Status Interface::Run() { return app_->Run(); }

void Interface::ShowConversation(const Conversation& conversation) {
  auto content = std::make_shared<Conversation>(conversation);
  content->clock24 = settings_.clock24;
  const int rows = content->row_count();
  message_table_->SetContent(std::move(content));
  message_table_->ScrollToEnd();
  message_table_->SetColumnOffset(0);
  message_table_->Select(rows - 1, 0);
}

std::optional<KeyEvent> Interface::MainChatCapture(const KeyEvent& key) {
  if (key.key == Key::kCtrlC) {
    app_->Stop();
    return std::nullopt;
  }
  return key;
}

std::optional<KeyEvent> Interface::TelCapture(const KeyEvent& key) {
  if (key.key == Key::kTab) {
    app_->SetFocus(contacts_list_.get());
    return std::nullopt;
  }
  return key;
}

void Interface::TelDone(Key) {
  const std::string number = tel_field_->text();
  if (number.empty()) {
    const int current = contacts_list_->current_item();
    if (current >= 0) tel_field_->SetText(conversation_map_.at(entries_[current]).with);
    return;
  }
  // The list's current entry, the table and the recipient all follow the
  // number: an existing conversation (under any spelling of its number) or
  // a new one, whose entry becomes the current one.
  const std::string key = ConversationKey(number);
  if (!conversation_map_.contains(key)) {
    conversation_map_.insert_or_assign(key, Conversation(number));
    const bool first = entries_.empty();
    AddEntry(key, settings_.recent_first);
    if (first) return;  // the first-entry rule has shown it
  }
  Show(key, number);
  contacts_list_->SetCurrentItem(EntryIndex(key), /*run_changed=*/false);
}

void Interface::ListChanged(int index) {
  if (index < 0 || index >= static_cast<int>(entries_.size())) return;
  tel_field_->SetText(conversation_map_.at(entries_[index]).with);
  TelDone(Key::kEnter);
}

void Interface::ItemSelected(const std::string& key) {
  const auto it = conversation_map_.find(key);
  if (it == conversation_map_.end()) return;
  Show(key, it->second.with);
}

std::optional<KeyEvent> Interface::ListCapture(const KeyEvent& key) {
  if (key.key != Key::kTab && key.key != Key::kEnter && key.key != Key::kRight) return key;
  const int current = contacts_list_->current_item();
  if (current < 0) {
    // An empty list would do nothing with the key; typing a number is next.
    app_->SetFocus(tel_field_.get());
    return std::nullopt;
  }
  tel_field_->SetText(conversation_map_.at(entries_[current]).with);
  TelDone(Key::kEnter);
  if (key.key == Key::kTab) {
    app_->SetFocus(text_field_.get());
  } else if (key.key == Key::kRight) {
    app_->SetFocus(message_table_.get());
  }
  return std::nullopt;
}

std::optional<KeyEvent> Interface::TableCapture(const KeyEvent& key) {
  if (key.key == Key::kTab) {
    app_->SetFocus(contacts_list_.get());
    return std::nullopt;  // the table has no use for Tab
  }
  if (key.key == Key::kEnter) {
    OpenPopup();
    return std::nullopt;  // nor for Enter
  }
  if (key.key == Key::kRune && key.mods == terminal::kModNone && OutboxKey(key.rune)) {
    return std::nullopt;
  }
  return key;
}

bool Interface::OutboxKey(char32_t key) {
  if (outbox_ == nullptr || (key != U'r' && key != U'd' && key != U'k')) return false;
  const OutboxLine* line = current_conversation_.OutboxAt(message_table_->selected_row());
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

void Interface::OpenPopup() {
  const int row = message_table_->selected_row();
  const int column = message_table_->selected_column();
  const widgets::TableCell when = message_table_->cell(row, column);
  const widgets::TableCell what = message_table_->cell(row, column + 1);
  const std::string name = DisplayName(current_conversation_.with);
  // Rows past the stored and sent lines are the conversation's outbox lines.
  const bool own = current_conversation_.OutboxAt(row) != nullptr ||
                   (row >= 0 && static_cast<size_t>(row) < current_conversation_.texts.size() &&
                    current_conversation_.texts[static_cast<size_t>(row)].me);
  if (name.empty() || row < 0 || row >= current_conversation_.row_count()) {
    message_frame_->SetTitle(Sprintf(" Message from %s", when.text));
  } else {
    message_frame_->SetTitle(
        Sprintf(own ? " Message to %s, %s" : " Message from %s, %s", name, when.text));
  }
  message_view_->SetText(what.text);
  message_view_->ScrollToBeginning();
  page_stack_->ShowPage(kPopupPage);
  page_stack_->SendToFront(kPopupPage);
  app_->SetFocus(message_grid_.get());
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
  SetStatus("");
  return key;
}

void Interface::TextDone(Key key) {
  const std::string msg = text_field_->text();
  if (msg.empty()) return;
  if (current_conversation_.with.empty()) {
    SetStatus("Choose a recipient");
    return;
  }
  if (key != Key::kEnter) return;

  const std::string number = current_conversation_.with;
  if (outbox_ != nullptr) {
    // Written to the outbox before its line shows; the sender does the rest.
    Result<uint64_t> queued = outbox_->Add(number, msg);
    if (!queued.ok()) {
      Log("Error: %s", queued.error().message());
      SetStatus(Sprintf("Not queued for %s: %s", number, queued.error().message()));
      return;  // the text stays in the field
    }
    text_field_->SetText("");
    drafts_.erase(current_key_);
    RefreshOutboxLines();
    message_table_->ScrollToEnd();
    message_table_->Select(current_conversation_.row_count() - 1, 0);
    if (settings_.recent_first) MoveEntryToTop(current_key_);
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
  const ConversationLine line{true, now, msg};
  current_conversation_.texts.push_back(line);
  conversation_map_[current_key_].texts.push_back(line);
  ShowConversation(current_conversation_);
  if (settings_.recent_first) MoveEntryToTop(current_key_);
  text_field_->SetText("");
  Log("Trace: successful message send to %s", number);
}

void Interface::OnReceived(const std::string& from, std::chrono::system_clock::time_point at,
                           const std::string& msg) {
  Log("Trace: received: From: %s, At: %s, Msg: %s", from, TraceTime(at),
      std::string_view(msg).substr(0, kTraceTextBytes));
  // The phone is there: what waits in the outbox may go now.
  if (outbox_ != nullptr) outbox_->Nudge();
  // Handed over without waiting: the push's reply never waits for the screen.
  std::weak_ptr<Interface> weak = weak_from_this();
  app_->PostUpdateDraw([weak, from, at, msg] {
    if (auto self = weak.lock()) self->ShowReceived(from, at, msg);
  });
}

void Interface::OnPushHandled(const Status& outcome) {
  std::weak_ptr<Interface> weak = weak_from_this();
  app_->PostUpdateDraw([weak, outcome] {
    std::shared_ptr<Interface> self = weak.lock();
    if (!self) return;
    if (!outcome.ok()) {
      self->push_error_.Failed(outcome.error().message());
    } else if (self->push_error_.Succeeded()) {
      self->SetStatus("");  // pushes are stored again
    }
  });
}

void Interface::ShowReceived(const std::string& from, std::chrono::system_clock::time_point at,
                             const std::string& msg) {
  const std::string key = ConversationKey(from);
  auto [it, is_new] = conversation_map_.try_emplace(key, from);
  it->second.texts.push_back(ConversationLine{false, at, msg});
  if (is_new) {
    // The list's first entry shows itself (first-entry rule).
    AddEntry(key, settings_.recent_first);
  } else if (settings_.recent_first) {
    MoveEntryToTop(key);
  }
  const bool on_show = current_key_ == key;
  if (on_show) {
    current_conversation_.texts = it->second.texts;
    ShowConversation(current_conversation_);
  } else if (settings_.unread && service_ == nullptr) {
    int& count = unread_[key];
    count = std::min(count + 1, userstate::kMaxUnreadCount);
    RefreshLabel(key);
    SaveUnread();
  }
  const std::string name = DisplayName(from);
  SetStatus(name.empty() ? Sprintf("Received message from %s", from)
                         : Sprintf("Received message from %s (%s)", name, from));
  if (on_received_) {
    on_received_(ReceivedMessage{from, at, msg, on_show, app_->TerminalHasFocus()});
  }
}

std::optional<KeyEvent> Interface::AppCapture(const KeyEvent& key) {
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
        "  Right         show it and go to its messages\n";
  } else if (focus == tel_field_.get()) {
    text =
        "Tel: the number to write to\n"
        "  0-9, +        type a number (\"+\" only first); other keys are ignored\n"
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
        "  Tab           go to the contacts\n"
        "On a message not yet taken by the phone (queued, failed, unconfirmed):\n"
        "  r             send it again now\n"
        "  d             discard it\n"
        "  k             unconfirmed: keep it as sent (it did arrive)\n";
  } else if (focus == text_field_.get()) {
    text =
        "Text: the message to send\n"
        "  Enter         send it to the number in Tel:\n"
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

void Interface::OnSent(const std::string& to, std::chrono::system_clock::time_point at,
                       const std::string& msg) {
  std::weak_ptr<Interface> weak = weak_from_this();
  app_->QueueUpdateDraw([weak, to, at, msg] {
    if (auto self = weak.lock()) self->ShowSent(to, at, msg);
  });
}

void Interface::ShowSent(const std::string& to, std::chrono::system_clock::time_point at,
                         const std::string& msg) {
  AppendSent(to, at, msg);
}

void Interface::AppendSent(const std::string& to, std::chrono::system_clock::time_point at,
                           const std::string& msg) {
  // Keyed as a send from the screen is: any spelling of the number joins
  // its conversation.
  const std::string key = ConversationKey(to);
  auto [it, is_new] = conversation_map_.try_emplace(key, to);
  it->second.texts.push_back(ConversationLine{true, at, msg});
  if (is_new) {
    AddEntry(key, settings_.recent_first);
  } else if (settings_.recent_first) {
    MoveEntryToTop(key);
  }
  // A new entry that was the list's first has shown itself, line included.
  if (!is_new && current_key_ == key) {
    current_conversation_.texts.push_back(ConversationLine{true, at, msg});
    ShowConversation(current_conversation_);
  }
}

void Interface::OnOutboxEvent(const outbox::Event& event) {
  {
    MutexLock lock(outbox_events_mu_);
    outbox_events_.push_back(event);
    if (outbox_posted_) return;  // the update on its way takes this one too
    outbox_posted_ = true;
  }
  std::weak_ptr<Interface> weak = weak_from_this();
  app_->PostUpdateDraw([weak] {
    if (auto self = weak.lock()) self->ApplyOutboxEvents();
  });
}

void Interface::OnUnreadCount(const std::string& key, int count) {
  std::weak_ptr<Interface> weak = weak_from_this();
  app_->PostUpdateDraw([weak, key, count] {
    auto self = weak.lock();
    if (!self) return;
    if (count > 0) {
      self->unread_[key] = std::min(count, userstate::kMaxUnreadCount);
    } else if (self->unread_.erase(key) == 0) {
      return;
    }
    self->RefreshLabel(key);
  });
}

void Interface::OnServiceLink(bool attached, std::string message) {
  std::weak_ptr<Interface> weak = weak_from_this();
  app_->PostUpdateDraw([weak, attached, message = std::move(message)]() mutable {
    auto self = weak.lock();
    if (!self) return;
    if (attached) self->ReloadConversations();
    self->SetStatus(std::move(message));
  });
}

void Interface::OnAlert(std::string summary, std::string body, bool bell) {
  std::weak_ptr<Interface> weak = weak_from_this();
  app_->PostUpdateDraw([weak, summary = std::move(summary), body = std::move(body), bell] {
    auto self = weak.lock();
    terminal::Screen* screen = self ? self->app_->screen() : nullptr;
    if (screen == nullptr) return;
    if (bell) {
      screen->Bell();
    } else {
      screen->Notify(summary, body);
    }
  });
}

void Interface::ReloadConversations() {
  std::vector<server::ConversationHead> heads = store_.GetConversationHeads();
  if (heads != last_heads_) {
    const std::string key = current_key_;
    const std::string recipient = current_conversation_.with;
    entries_.clear();
    contacts_list_->Clear();
    conversation_map_.clear();
    current_key_.clear();
    current_conversation_ = Conversation();
    LoadConversations(std::move(heads), true);
    if (!key.empty() && conversation_map_.contains(key)) {
      Show(key, recipient);
      contacts_list_->SetCurrentItem(EntryIndex(key), /*run_changed=*/false);
    }
  }
  RefreshOutboxLines();
}

void Interface::ApplyOutboxEvents() {
  std::vector<outbox::Event> events;
  {
    MutexLock lock(outbox_events_mu_);
    events.swap(outbox_events_);
    outbox_posted_ = false;
  }
  for (const outbox::Event& e : events) {
    using Kind = outbox::Event::Kind;
    // Stored as sent by now: the ordinary violet line takes its place.
    if (e.kind == Kind::kAccepted || e.kind == Kind::kKept) {
      AppendSent(e.entry.number, e.at, e.entry.text);
    }
    if (!e.status.empty()) SetStatus(e.status);
  }
  RefreshOutboxLines();
}

void Interface::RefreshOutboxLines() {
  if (outbox_ == nullptr) return;
  std::map<std::string, std::vector<OutboxLine>, std::less<>> by_key;
  for (const outbox::Entry& e : outbox_->Snapshot()) {
    const std::string key = ConversationKey(e.number);
    OutboxLine line{e.id,
                    e.written,
                    e.text,
                    outbox::StateWords(e),
                    e.state != outbox::State::kSending,
                    e.state == outbox::State::kUnconfirmed};
    by_key[key].push_back(std::move(line));
    if (!conversation_map_.contains(key)) {
      // A message queued by a script to a number with no conversation yet.
      conversation_map_.insert_or_assign(key, Conversation(e.number));
      AddEntry(key, settings_.recent_first);
    }
  }
  for (auto& [key, conversation] : conversation_map_) {
    auto it = by_key.find(key);
    std::vector<OutboxLine> lines = it == by_key.end() ? std::vector<OutboxLine>{} : it->second;
    conversation.outbox = std::move(lines);
  }
  if (current_key_.empty()) return;
  const auto current = conversation_map_.find(current_key_);
  if (current == conversation_map_.end()) return;
  if (current_conversation_.outbox == current->second.outbox &&
      current_conversation_.texts.size() == current->second.texts.size()) {
    return;
  }
  current_conversation_.outbox = current->second.outbox;
  ReshowCurrent();
}

void Interface::ReshowCurrent() {
  const int selected = message_table_->selected_row();
  const int rows_before =
      message_table_->content() != nullptr ? message_table_->content()->row_count() : 0;
  if (selected < 0 || selected >= rows_before - 1) {
    ShowConversation(current_conversation_);
    return;
  }
  // The user is looking at an earlier line: stay on it.
  const int row_offset = message_table_->row_offset();
  auto content = std::make_shared<Conversation>(current_conversation_);
  content->clock24 = settings_.clock24;
  message_table_->SetContent(std::move(content));
  message_table_->SetOffset(row_offset, 0);
  message_table_->Select(selected, 0);
}

void Interface::SwitchDraft(const std::string& key) {
  if (key == draft_key_) return;
  bool changed = false;
  if (!draft_key_.empty()) {
    const std::string text = text_field_->text();
    const auto old = drafts_.find(draft_key_);
    changed = text != (old == drafts_.end() ? std::string() : old->second);
  }
  // Written only when a draft changed: moving through the list shows a
  // conversation per key.
  if (changed) SaveDrafts();
  draft_key_ = key;
  const auto it = drafts_.find(key);
  text_field_->SetText(it == drafts_.end() ? "" : it->second);
}

void Interface::SaveDrafts() {
  if (!draft_key_.empty()) {
    const std::string text = text_field_->text();
    if (text.empty()) {
      drafts_.erase(draft_key_);
    } else {
      drafts_[draft_key_] = text;
    }
  }
  if (drafts_path_.empty()) return;
  Status saved = userstate::SaveDraftsFile(drafts_path_, drafts_);
  if (!saved.ok() && !drafts_save_failed_) {
    drafts_save_failed_ = true;
    Log("Error: saving drafts: %s", saved.error().message());
  }
}

}  // namespace ruvo::gui
