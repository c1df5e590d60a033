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
  const bool has_number = text.find_first_of("+0123456789") != std::string::npos;
  if (IsDigit(*ch)) return !IsNameQuery(text);
  if (*ch == U'+') {
    return !IsNameQuery(text) && text.find('+') == 0 && text.find('+', 1) == std::string::npos;
  }
  // A name to search for: letters, and the spaces, hyphens, dots and
  // apostrophes between them; never mixed with a number.
  if (has_number) return false;
  const bool letter = (*ch >= U'a' && *ch <= U'z') || (*ch >= U'A' && *ch <= U'Z') || *ch >= 0x80;
  if (letter) return true;
  return IsNameQuery(text) && (*ch == U' ' || *ch == U'-' || *ch == U'.' || *ch == U'\'');
}

// The size of the help box; like the message popup it shrinks to fit a
// smaller screen.
constexpr int kHelpWidth = 78;
constexpr int kHelpHeight = 16;

// Room for the first bytes of a received text in the trace line.
constexpr size_t kTraceTextBytes = 10;

}  // namespace

Interface::Interface(Token, ConversationStore& store, MessageSender& sender, Options options)
    : store_(store),
      sender_(sender),
      now_(std::move(options.now)),
      settings_(options.settings),
      display_name_(std::move(options.display_name)),
      on_received_(std::move(options.on_received)),
      options_search_(std::move(options.search)),
      outbox_(options.outbox),
      service_(options.service),
      pushes_(options.pushes),
      list_(ConversationList::Options{.recent_first = settings_.recent_first,
                                      .count_unread = settings_.unread,
                                      .unread_path = std::move(options.unread_path),
                                      .drafts_path = std::move(options.drafts_path),
                                      .counts_from_service = service_ != nullptr,
                                      .numbers = options.numbers},
            *this),
      shown_(std::make_shared<Conversation>()) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
  shown_path_ = std::move(options.shown_path);
  app_ = std::make_unique<widgets::Application>(std::move(options.screen));
  contacts_ = std::move(options.contacts);
}

Interface::~Interface() {
  if (pushes_ != nullptr) pushes_->Unsubscribe(pushes_token_);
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
  if (self->pushes_ != nullptr) {
    self->pushes_token_ = self->pushes_->Subscribe(
        {.received =
             [weak](const std::string& from, std::chrono::system_clock::time_point at,
                    const std::string& msg) {
               if (auto live = weak.lock()) live->OnReceived(from, at, msg);
             },
         .handled =
             [weak](const Status& outcome) {
               if (auto live = weak.lock()) live->OnPushHandled(outcome);
             }});
  }

  self->list_.LoadKept();

  // The list's change action is in place, so the first entry shows its
  // conversation as it is added. The list kept from the last run is shown
  // first when there is one: reading the store's list touches a page of the
  // file per few dozen conversations, which the first frame need not wait
  // for. The store's list follows right after the first frame and replaces
  // it where it differs, before any key is handled.
  if (std::optional<std::vector<server::ConversationHead>> remembered = store.RememberedHeads()) {
    self->unchecked_heads_ = *remembered;
    self->list_.Load(std::move(*remembered), store, false);
    self->app_->AfterFirstFrame([raw = self.get()] { raw->CheckConversations(); });
  } else {
    self->list_.Load(store.GetConversationHeads(), store, true);
  }
  self->ShowKept();

  if (self->outbox_ != nullptr) {
    self->outbox_token_ = self->outbox_->Subscribe([weak](const outbox::Event& event) {
      if (auto live = weak.lock()) live->OnOutboxEvent(event);
    });
    self->RefreshOutboxLines();
  }

  self->page_stack_->AddPage(kMainPage, self->main_chat_flex_, true, true);
  self->page_stack_->AddPage(kPopupPage, self->message_grid_, true, false);
  self->page_stack_->AddPage(kHelpPage, self->help_grid_, true, false);
  if (self->options_search_) {
    Interface* raw = self.get();
    self->search_panel_ = std::make_unique<SearchPanel>(
        *self->app_, std::move(self->options_search_),
        [raw](std::string_view bucket) {
          const Conversation* c = raw->list_.Find(raw->list_.KeyOfBucket(bucket));
          const std::string number = c != nullptr ? c->with : std::string(bucket);
          std::string name = raw->DisplayName(number);
          return name.empty() ? number : name;
        },
        [raw](const search::Found& found) { raw->OpenFound(found); }, [raw] { raw->CloseSearch(); });
    self->page_stack_->AddPage(kSearchPage, self->search_panel_->page(), true, false);
  }
  self->page_stack_->AddPage(kOffersPage, self->offers_->box(), true, false);
  self->page_stack_->AddPage(kConfirmPage, self->confirm_grid_, true, false);
  self->app_->SetInputCapture(
      [raw = self.get()](const KeyEvent& key) { return raw->AppCapture(key); });
  self->app_->SetRoot(self->root_flex_, true);
  self->app_->SetFocus(self->contacts_list_.get());
  if (self->service_ != nullptr) {
    self->app_->SetTerminalFocusFunc(
        [raw = self.get()](bool focus) { raw->service_->Showing(raw->list_.current_key(), focus); });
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
  // Entries are labelled when drawn: names are looked up for the entries on
  // screen, not for the whole list.
  contacts_list_->SetMainTextFunc([this](int index) { return Label(list_.KeyAt(index)); });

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
  // On a small screen the box shrinks to fit, its text wrapped and scrollable.
  message_grid_->SetFitToArea(true);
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
  offers_ = std::make_unique<ContactOffers>(contacts_, *tel_field_);
  tel_field_->SetChangedFunc([this](const std::string& text) { TelChanged(text); });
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
  help_grid_->SetFitToArea(true);
  help_grid_->AddItem(help_view_, 1, 1, 1, 1, 0, 0, true);

  root_flex_ = std::make_shared<widgets::Flex>(widgets::Flex::Direction::kColumn);
  root_flex_->AddItem(status_view_, 1, 0, false);
  root_flex_->AddItem(page_stack_, 0, 1, true);
  BuildReading();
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

void Interface::CheckConversations() {
  if (!unchecked_heads_) return;
  std::vector<server::ConversationHead> heads = store_.GetConversationHeads();
  const bool same = heads == *unchecked_heads_;
  unchecked_heads_.reset();
  if (same) return;
  // Nothing was typed yet, so the list starts over as if read first.
  list_.Clear();
  ShowCurrent();
  tel_field_->SetText("");
  list_.Load(std::move(heads), store_, true);
  ShowKept();
}

void Interface::EntriesCleared() { contacts_list_->Clear(); }

void Interface::EntryAdded(int index) {
  const std::string key = list_.KeyAt(index);
  contacts_list_->AddItem(std::nullopt, "", [this, key] { ItemSelected(key); });
}

void Interface::EntryMoved(int from, int to) { contacts_list_->MoveItem(from, to); }

void Interface::EntryChanged(int index) {
  if (index >= 0) contacts_list_->SetMainText(index, std::nullopt);
}

std::string Interface::DisplayName(std::string_view number) const {
  return display_name_ ? display_name_(number) : std::string();
}

void Interface::SetDisplayName(DisplayNameFunc names) {
  display_name_ = std::move(names);
  contacts_list_->ForgetMainTexts();
}

std::string Interface::Label(const std::string& key) const {
  const Conversation* conversation = list_.Find(key);
  std::string label = DisplayName(conversation != nullptr ? conversation->with : key);
  if (label.empty()) label = conversation != nullptr ? conversation->with : key;
  if (settings_.unread) {
    if (const int count = list_.unread(key); count > 0) {
      label += Sprintf(" (%d)", static_cast<int64_t>(count));
    }
  }
  return label;
}

void Interface::Show(const std::string& key, const std::string& recipient) {
  if (list_.Find(key) == nullptr) return;
  list_.Select(key, recipient);
  if (std::optional<std::string> draft = list_.SwitchDraft(key, text_field_->text())) {
    text_field_->SetText(std::move(*draft));
  }
  ShowCurrent();
  StartReading();
  // The service clears the count and tells every screen.
  if (service_ != nullptr) service_->Showing(key, app_->TerminalHasFocus());
}

void Interface::SetStatus(std::string text) {
  status_said_at_ = std::chrono::steady_clock::now();
  status_send_error_ = false;
  push_error_.Replaced();
  status_view_->SetText(std::move(text));
}

Status Interface::Run() {
  Status status = app_->Run();
  SaveShown();
  return status;
}

void Interface::ShowCurrent() {
  auto content = std::make_shared<Conversation>(list_.Current());
  content->clock24 = settings_.clock24;
  const int rows = content->row_count();
  shown_ = content;
  message_table_->SetContent(std::move(content));
  message_table_->ScrollToEnd();
  message_table_->SetColumnOffset(0);
  message_table_->Select(rows - 1, 0);
}

void Interface::OpenPopup() {
  const int row = message_table_->selected_row();
  const int column = message_table_->selected_column();
  const widgets::TableCell when = message_table_->cell(row, column);
  const widgets::TableCell what = message_table_->cell(row, column + 1);
  const std::string name = DisplayName(shown_->with);
  // Rows past the stored and sent lines are the conversation's outbox lines.
  const bool own = shown_->OutboxAt(row) != nullptr ||
                   (row >= 0 && static_cast<size_t>(row) < shown_->texts.size() &&
                    shown_->texts[static_cast<size_t>(row)].me);
  if (name.empty() || row < 0 || row >= shown_->row_count()) {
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

void Interface::OnReceived(const std::string& from, std::chrono::system_clock::time_point at,
                           const std::string& msg) {
  Log("Trace: received: From: %s, At: %s, Msg: %s", from, TraceTime(at),
      std::string_view(msg).substr(0, kTraceTextBytes));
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
  const std::string key = list_.Append(from, ConversationLine{false, at, msg});
  const bool on_show = list_.current_key() == key;
  if (search_panel_ != nullptr && page_stack_->IsVisible(kSearchPage)) search_panel_->Refresh();
  bool kept_place = false;
  if (on_show) {
    kept_place = KeepPlace(from);
    if (!kept_place) ShowCurrent();
  } else {
    list_.CountReceived(key);
  }
  const std::string name = DisplayName(from);
  if (!kept_place) {
    SetStatus(name.empty() ? Sprintf("Received message from %s", from)
                           : Sprintf("Received message from %s (%s)", name, from));
  }
  if (on_received_) {
    on_received_(ReceivedMessage{from, at, msg, on_show, app_->TerminalHasFocus()});
  }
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
  const std::string key = list_.Append(to, ConversationLine{true, at, msg});
  if (list_.current_key() == key) ShowCurrent();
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
    self->list_.SetUnread(key, count);
    // Counted while it is read already (a service attached again): read.
    if (count > 0 && key == self->list_.current_key() && self->read_timer_ == 0) {
      self->MarkRead(key);
    }
  });
}

void Interface::OnConversationDeleted(const std::string& key) {
  std::weak_ptr<Interface> weak = weak_from_this();
  app_->PostUpdateDraw([weak, key] {
    if (auto self = weak.lock()) self->ForgetConversation(key);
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
  if (heads != list_.loaded_heads()) {
    const std::string key = list_.current_key();
    const std::string recipient = list_.recipient();
    list_.Load(std::move(heads), store_, true);
    if (!key.empty() && list_.Find(key) != nullptr) {
      Show(key, recipient);
      contacts_list_->SetCurrentItem(list_.IndexOf(key), /*run_changed=*/false);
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
    // A message queued by a script to a number with no conversation yet
    // gets one.
    const std::string key = list_.Open(e.number);
    by_key[key].push_back(OutboxLine{e.id, e.written, e.text, outbox::StateWords(e),
                                     e.state != outbox::State::kSending,
                                     e.state == outbox::State::kUnconfirmed});
  }
  list_.SetOutboxLines(std::move(by_key));
  const Conversation* current = list_.Find(list_.current_key());
  if (current == nullptr) return;
  if (shown_->outbox == current->outbox && shown_->texts.size() == current->texts.size()) return;
  ReshowCurrent();
}

void Interface::ReshowCurrent() {
  const int selected = message_table_->selected_row();
  const int rows_before = shown_->row_count();
  if (selected < 0 || selected >= rows_before - 1) {
    ShowCurrent();
    return;
  }
  // The user is looking at an earlier line: stay on it.
  const int row_offset = message_table_->row_offset();
  auto content = std::make_shared<Conversation>(list_.Current());
  content->clock24 = settings_.clock24;
  shown_ = content;
  message_table_->SetContent(std::move(content));
  message_table_->SetOffset(row_offset, 0);
  message_table_->Select(selected, 0);
}

void Interface::SaveDrafts() { list_.SaveDrafts(text_field_->text()); }

}  // namespace ruvo::gui
