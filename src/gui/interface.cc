#include "gui/interface.h"

#include <thread>
#include <utility>

#include "common/format.h"
#include "logfilter/log.h"
#include "terminal/style.h"

namespace ruvo::gui {

using logfilter::Log;
using widgets::Key;
using widgets::KeyEvent;

namespace {

bool IsDigit(char32_t c) { return c >= U'0' && c <= U'9'; }

// Room for the first bytes of a received text in the trace line.
constexpr size_t kTraceTextBytes = 10;

}  // namespace

Interface::Interface(Token, ConversationStore& store, MessageSender& sender, Options options)
    : store_(store), sender_(sender), now_(std::move(options.now)) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
  app_ = std::make_unique<widgets::Application>(std::move(options.screen));
}

Interface::~Interface() = default;

std::shared_ptr<Interface> Interface::Build(ConversationStore& store, MessageSender& sender,
                                            std::shared_ptr<Channel<std::string>> log_lines,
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

  // The list's change action is in place, so the first entry shows its
  // conversation as it is added.
  self->LoadConversations();

  self->pageStack_->AddPage(kMainPage, self->mainChatFlex_, true, true);
  self->pageStack_->AddPage(kPopupPage, self->messageGrid_, true, false);
  self->app_->SetRoot(self->rootFlex_, true);
  self->app_->SetFocus(self->contactsList_.get());
  return self;
}

void Interface::BuildWidgets() {
  const terminal::Color field_text = terminal::colors::kBlack;

  pageStack_ = std::make_shared<widgets::Pages>();

  telField_ = std::make_shared<widgets::InputField>();
  telField_->SetLabel("Tel: ");
  // Only digits can be typed; a paste (no character) is refused. Text the
  // program puts there itself, such as a leading "+", is not checked.
  telField_->SetAcceptanceFunc(
      [](const std::string&, std::optional<char32_t> ch) { return ch.has_value() && IsDigit(*ch); });
  telField_->SetFieldTextColor(field_text);

  contactsList_ = std::make_shared<widgets::List>();
  contactsList_->SetBorder(true);
  contactsList_->SetTitle(" Contacts ");
  contactsList_->ShowSecondaryText(false);
  contactsList_->SetSelectedFocusOnly(true);

  messageTable_ = std::make_shared<widgets::Table>();
  messageTable_->SetSelectable(true, false);
  messageTable_->SetBorder(true);
  messageTable_->SetTitle(" Messages ");

  messageView_ = std::make_shared<widgets::TextView>();
  messageView_->SetDynamicColors(true);
  messageView_->SetScrollable(true);
  messageView_->SetWrap(true);
  messageView_->SetWordWrap(true);
  messageView_->SetTextAlign(widgets::Align::kLeft);
  messageView_->SetBorderPadding(1, 1, 1, 1);
  messageFrame_ = std::make_shared<widgets::Flex>(widgets::Flex::Direction::kColumn);
  messageFrame_->AddItem(messageView_, 0, 1, true);
  messageFrame_->SetBorder(true);
  messageFrame_->SetTitle(" Message ");
  messageGrid_ = std::make_shared<widgets::Grid>();
  messageGrid_->SetColumns({0, 80, 0});
  messageGrid_->SetRows({0, 30, 0});
  messageGrid_->SetClearBackground(false);
  messageGrid_->AddItem(messageFrame_, 1, 1, 1, 1, 0, 0, true);
  messageFrame_->SetInputCapture([this](const KeyEvent& key) { return popupCapture(key); });

  statusView_ = std::make_shared<widgets::TextView>();
  statusView_->SetText("");

  messageTable_->SetInputCapture([this](const KeyEvent& key) { return tableCapture(key); });

  textField_ = std::make_shared<widgets::InputField>();
  textField_->SetInputCapture([this](const KeyEvent& key) { return textCapture(key); });
  textField_->SetDoneFunc([this](Key key) { textDone(key); });
  textField_->SetLabel("Text: ");
  textField_->SetFieldTextColor(field_text);

  telField_->SetDoneFunc([this](Key key) { telDone(key); });
  telField_->SetInputCapture([this](const KeyEvent& key) { return telCapture(key); });
  contactsList_->SetChangedFunc(
      [this](int, const std::string& number, const std::string&) { listChanged(number); });
  contactsList_->SetInputCapture([this](const KeyEvent& key) { return listCapture(key); });

  chatColumn_ = std::make_shared<widgets::Flex>(widgets::Flex::Direction::kColumn);
  chatColumn_->AddItem(telField_, 1, 0, false);
  chatColumn_->AddItem(messageTable_, 0, 1, false);
  chatColumn_->AddItem(textField_, 1, 0, true);

  mainChatFlex_ = std::make_shared<widgets::Flex>(widgets::Flex::Direction::kRow);
  mainChatFlex_->AddItem(contactsList_, 0, 1, false);
  mainChatFlex_->AddItem(chatColumn_, 0, 3, true);
  mainChatFlex_->SetInputCapture([this](const KeyEvent& key) { return mainChatCapture(key); });

  rootFlex_ = std::make_shared<widgets::Flex>(widgets::Flex::Direction::kColumn);
  rootFlex_->AddItem(statusView_, 1, 0, false);
  rootFlex_->AddItem(pageStack_, 0, 1, true);
}

void Interface::StartStatusFeeder(std::shared_ptr<Channel<std::string>> log_lines) {
  if (!log_lines) return;
  std::weak_ptr<Interface> weak = weak_from_this();
  // Lines reach the status line one at a time, in channel order, each
  // replacing the one before. The task ends with the channel, with the
  // interface, or once the loop has stopped.
  std::thread([weak, log_lines = std::move(log_lines)] {
    while (std::optional<std::string> line = log_lines->Receive()) {
      std::shared_ptr<Interface> self = weak.lock();
      if (!self) return;
      Interface* ui = self.get();
      if (!ui->app_->QueueUpdateDraw([ui, text = std::move(*line)]() mutable {
            ui->SetStatus(std::move(text));
          })) {
        return;
      }
    }
  }).detach();
}

void Interface::LoadConversations() {
  for (const std::string& name : store_.GetConversations()) {
    std::vector<server::message> records = store_.GetConversation(name);
    messages conversation;
    if (auto it = conversationMap_.find(name); it != conversationMap_.end()) {
      conversation = it->second;
    } else if (records.empty()) {
      continue;  // the log bucket, or a conversation without records
    } else {
      conversation.with = records.front().From;
    }
    conversation.texts.reserve(conversation.texts.size() + records.size());
    for (server::message& record : records) {
      conversation.texts.push_back(text{
          record.Sent,
          server::ClockFromTime(server::TimeFromMillis(record.ReceivedStamp)),
          std::move(record.Text)});
    }
    const std::string number = conversation.with;
    conversationMap_.insert_or_assign(number, std::move(conversation));
    AddContact(number);
  }
}

void Interface::AddContact(const std::string& number) {
  contactsList_->AddItem(number, "", [this, number] { itemSelected(number); });
}

void Interface::SetStatus(std::string text) { statusView_->SetText(std::move(text)); }

Status Interface::Run() { return app_->Run(); }

void Interface::showConversation(const messages& conversation) {
  auto content = std::make_shared<messages>(conversation);
  const int rows = content->GetRowCount();
  messageTable_->SetContent(std::move(content));
  messageTable_->ScrollToEnd();
  messageTable_->SetColumnOffset(0);
  messageTable_->Select(rows - 1, 0);
}

std::optional<KeyEvent> Interface::mainChatCapture(const KeyEvent& key) {
  if (key.key == Key::kCtrlC) {
    app_->Stop();
    return std::nullopt;
  }
  return key;
}

std::optional<KeyEvent> Interface::telCapture(const KeyEvent& key) {
  if (key.key == Key::kTab) {
    app_->SetFocus(contactsList_.get());
    return std::nullopt;
  }
  return key;
}

void Interface::telDone(Key) {
  const std::string number = telField_->GetText();
  if (number.empty()) {
    const int current = contactsList_->GetCurrentItem();
    if (current >= 0) telField_->SetText(contactsList_->GetMainText(current));
    return;
  }
  if (auto it = conversationMap_.find(number); it != conversationMap_.end()) {
    currentConversation_ = it->second;
    showConversation(currentConversation_);
    return;
  }
  currentConversation_ = messages(number);
  conversationMap_.insert_or_assign(number, currentConversation_);
  // The table keeps what it showed and the list's current entry stays,
  // unless this is the list's first entry: its change action shows it.
  AddContact(number);
}

void Interface::listChanged(const std::string& number) {
  telField_->SetText(number);
  telDone(Key::kEnter);
}

void Interface::itemSelected(const std::string& number) {
  auto it = conversationMap_.find(number);
  if (it == conversationMap_.end()) return;
  currentConversation_ = it->second;
  showConversation(currentConversation_);
}

std::optional<KeyEvent> Interface::listCapture(const KeyEvent& key) {
  if (key.key != Key::kTab && key.key != Key::kEnter && key.key != Key::kRight) return key;
  const int current = contactsList_->GetCurrentItem();
  if (current < 0) {
    // An empty list would do nothing with the key; typing a number is next.
    app_->SetFocus(telField_.get());
    return std::nullopt;
  }
  telField_->SetText(contactsList_->GetMainText(current));
  telDone(Key::kEnter);
  if (key.key == Key::kTab) {
    app_->SetFocus(textField_.get());
  } else if (key.key == Key::kRight) {
    app_->SetFocus(messageTable_.get());
  }
  return std::nullopt;
}

std::optional<KeyEvent> Interface::tableCapture(const KeyEvent& key) {
  if (key.key == Key::kTab) {
    app_->SetFocus(contactsList_.get());
    return std::nullopt;  // the table has no use for Tab
  }
  if (key.key == Key::kEnter) {
    openPopup();
    return std::nullopt;  // nor for Enter
  }
  return key;
}

void Interface::openPopup() {
  const int row = messageTable_->GetSelectedRow();
  const int column = messageTable_->GetSelectedColumn();
  const widgets::TableCell when = messageTable_->GetCell(row, column);
  const widgets::TableCell what = messageTable_->GetCell(row, column + 1);
  messageFrame_->SetTitle(Sprintf(" Message from %s", when.text));
  messageView_->SetText(what.text);
  messageView_->ScrollToBeginning();
  pageStack_->ShowPage(kPopupPage);
  pageStack_->SendToFront(kPopupPage);
  app_->SetFocus(messageGrid_.get());
}

std::optional<KeyEvent> Interface::popupCapture(const KeyEvent& key) {
  if (key.key == Key::kEscape && messageGrid_->HasFocus()) {
    pageStack_->HidePage(kPopupPage);
    pageStack_->SwitchToPage(kMainPage);
    app_->SetFocus(messageTable_.get());
  }
  return key;
}

std::optional<KeyEvent> Interface::textCapture(const KeyEvent& key) {
  if (key.key == Key::kTab) {
    telField_->SetText("");
    app_->SetFocus(telField_.get());
    return std::nullopt;
  }
  SetStatus("");
  return key;
}

void Interface::textDone(Key key) {
  const std::string msg = textField_->GetText();
  if (msg.empty()) return;
  if (currentConversation_.with.empty()) {
    SetStatus("Choose a recipient");
    return;
  }
  if (key != Key::kEnter) return;

  const std::string number = currentConversation_.with;
  if (Status sent = sender_.sendMessageTries(number, msg, 0); !sent.ok()) {
    Log("Error: sending message: %s", sent.error().message());
    SetStatus(sent.error().message());
    return;
  }

  const std::chrono::system_clock::time_point now = now_();
  // The SMS has left the phone, so the line is shown whatever the store
  // says; a failed write is reported so the user knows it was not kept.
  if (Status recorded = store_.RecordMessage(true, number, msg, now); !recorded.ok()) {
    Log("Error: %s", recorded.error().message());
    SetStatus(recorded.error().message());
  }
  currentConversation_.texts.push_back(text{true, now, msg});
  conversationMap_.insert_or_assign(number, currentConversation_);
  showConversation(currentConversation_);
  textField_->SetText("");
  Log("Trace: successful message send to %s", number);
}

void Interface::OnReceived(const std::string& from, std::chrono::system_clock::time_point at,
                           const std::string& msg) {
  Log("Trace: received: From: %s, At: %s, Msg: %s", from, TraceTime(at),
      std::string_view(msg).substr(0, kTraceTextBytes));
  std::weak_ptr<Interface> weak = weak_from_this();
  app_->QueueUpdateDraw([weak, from, at, msg] {
    if (auto self = weak.lock()) self->showReceived(from, at, msg);
  });
}

void Interface::showReceived(const std::string& from, std::chrono::system_clock::time_point at,
                             const std::string& msg) {
  auto [it, is_new] = conversationMap_.try_emplace(from, from);
  it->second.texts.push_back(text{false, at, msg});
  if (is_new) AddContact(from);
  if (currentConversation_.with == from) {
    currentConversation_ = conversationMap_.at(from);
    showConversation(currentConversation_);
  }
  SetStatus(Sprintf("Received message from %s", from));
}

}  // namespace ruvo::gui
