// The full-screen interface of the interactive mode: the widgets and their
// layout, the view of the conversation list (conversation_list.h holds the
// conversations themselves), the key handling (interface_keys.cc; the
// reading and writing keys in interface_reading.cc, search in
// interface_search.cc), the status line fed from the log, and what shows
// messages pushed by the phone.
//
// Build() creates everything and loads the stored conversations; Run() then
// runs the event loop on the calling task until Ctrl-C. app.h has the entry
// point the program calls.
//
// Thread safety: the widgets and the conversation list belong to the task
// that calls Build() and Run() (the user-interface task); every handler
// runs there, one at a time. Other tasks reach the interface only through
// the event loop's update queue (the On* methods): the status feeder (a
// thread of its own, started by Build), pushes (the receive endpoint's
// connection threads, several at once), the outbox and the service link.
// They hold the interface by a weak reference, so they stop touching it
// once it is gone; an update handed to a stopped loop is dropped.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/channel.h"
#include "common/error.h"
#include "common/mutex.h"
#include "gui/contact_offers.h"
#include "gui/conversation.h"
#include "gui/conversation_list.h"
#include "gui/ports.h"
#include "gui/push_error_status.h"
#include "gui/search_panel.h"
#include "logfilter/log_fan_out.h"
#include "outbox/outbox.h"
#include "phone_numbers/phone_numbers.h"
#include "restsms/push_events.h"
#include "terminal/screen.h"
#include "userstate/unread_state.h"
#include "widgets/application.h"
#include "widgets/flex.h"
#include "widgets/grid.h"
#include "widgets/input_field.h"
#include "widgets/list.h"
#include "widgets/pages.h"
#include "widgets/table.h"
#include "widgets/text_view.h"

namespace ruvo::gui {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// The page names of the page stack.
inline constexpr const char* kMainPage = "mainChat";
inline constexpr const char* kPopupPage = "messageBox";
inline constexpr const char* kHelpPage = "help";
inline constexpr const char* kSearchPage = "search";
inline constexpr const char* kOffersPage = "offers";
inline constexpr const char* kConfirmPage = "confirm";

// A contact's name for a number, or "" when none is known.
using DisplayNameFunc = std::function<std::string(std::string_view number)>;

// A received message as the interface has just shown it.
struct ReceivedMessage {
  std::string number;  // the sender, as the phone gave it
  std::chrono::system_clock::time_point at;
  std::string text;
  bool on_show = false;         // its conversation is the one in the table
  bool terminal_focus = false;  // the terminal window has the focus
};
using ReceivedFunc = std::function<void(const ReceivedMessage& message)>;

// The look of the interface that the [interface] settings change; all off
// by default.
struct Settings {
  // Entries carry the count of messages received since they were last
  // shown: "5551234567 (3)".
  bool unread = false;
  // The list ordered by each conversation's newest message, newest first.
  bool recent_first = false;
  // Times in the table on the 24-hour clock.
  bool clock24 = false;
};

class Interface : public std::enable_shared_from_this<Interface>,
                  private ConversationList::Observer {
 public:
  struct Options {
    // Where to draw; nullptr for the real terminal.
    std::unique_ptr<terminal::Screen> screen;
    // The time of a send; the system clock when empty.
    Clock now;
    Settings settings;
    // Where the unread counts are kept between runs (with settings.unread);
    // "" keeps them in memory only.
    std::string unread_path;
    // Names for numbers in the list, the status line and the popup title;
    // empty: numbers only. Called on the event-loop task, often: keep it a
    // cheap lookup.
    DisplayNameFunc display_name;
    // Called on the event-loop task for each received message once it is
    // shown; must not block.
    ReceivedFunc on_received;
    // Where Enter in "Text: " puts a message; null: Enter sends it at once
    // through `sender` and waits for the phone. Must outlive the interface.
    OutboxPort* outbox = nullptr;
    // Set when the screen is attached to a background service, which keeps
    // the unread counts (OnUnreadCount brings them) and raises the
    // notifications: the screen tells it what it shows instead of counting
    // and saving. Must outlive the interface.
    ServiceLink* service = nullptr;
    // Where each conversation's unsent "Text: " is kept between runs; ""
    // keeps the drafts in memory only.
    std::string drafts_path;
    // The pushes to show as they are stored; null: none. Must outlive the
    // interface.
    restsms::PushEvents* pushes = nullptr;
    // Searches every conversation for what "/" asks; empty: "/" does
    // nothing. Runs on the search panel's own thread.
    SearchFunc search;
    // The address book's name search for "Tel: "; null: numbers only.
    std::shared_ptr<ContactDirectory> contacts;
    // Where the conversation on show is kept between runs, so that the next
    // start shows it again; "" for none.
    std::string shown_path;
    // How numbers are read for the configured region: spellings of one
    // person-number share a list entry.
    phone_numbers::NumberReader numbers;
  };

  // Builds the widgets, installs the handlers, subscribes to the pushes and
  // the outbox, starts the status feeder on `log_lines` and loads the stored
  // conversations. `store` and `sender` must outlive the interface's event
  // loop.
  static std::shared_ptr<Interface> Build(ConversationStore& store, MessageSender& sender,
                                          std::shared_ptr<logfilter::StatusLines> log_lines,
                                          Options options);
  ~Interface();

  // Runs the event loop until Ctrl-C. Fails when the terminal cannot be
  // used; the terminal is given back before it returns either way.
  Status Run();

  // A message pushed by the phone; any thread. Returns at once: the line is
  // shown by the event loop soon after (never, once the loop has stopped).
  void OnReceived(const std::string& from, std::chrono::system_clock::time_point at,
                  const std::string& msg);
  // How a push ended; any thread, returns at once. A push that is stored
  // (a repeat included) takes a failed push's error off the status line.
  void OnPushHandled(const Status& outcome);

  // Whether the terminal window has the focus (focus reporting; true when
  // the terminal never reported). Any thread.
  bool TerminalHasFocus() const { return app_->TerminalHasFocus(); }

  // A message sent from outside the screen (a script through the control
  // socket) that the phone accepted and the store recorded: its line is
  // added to its conversation as a send from the screen adds it, and shown
  // when that conversation is on show. Any thread; waits until shown (or
  // returns at once when the loop has stopped).
  void OnSent(const std::string& to, std::chrono::system_clock::time_point at,
              const std::string& msg);

  // A change of the outbox (any thread): gathered, and shown on the event
  // loop without waiting for it.
  void OnOutboxEvent(const outbox::Event& event);

  // ---- From the background service the screen is attached to (any thread;
  // each is applied on the event loop without waiting for it).
  // The unread count of a conversation as the service keeps it.
  void OnUnreadCount(const std::string& key, int count);
  // The screen's link to the service broke (`attached` false) or was made
  // again: `message` goes to the status line. Made again, the list and the
  // outbox lines are read afresh, and the conversation on show stays.
  void OnServiceLink(bool attached, std::string message);
  // A notification the service asks this screen to raise in its terminal
  // (its own notification, or the bell).
  void OnAlert(std::string summary, std::string body, bool bell);
  // A conversation deleted (on this screen or another): it leaves the list.
  void OnConversationDeleted(const std::string& key);

  // Saves the drafts (the one in "Text: " included). Event-loop task only,
  // or after the loop has ended.
  void SaveDrafts();

  // When the list was first shown as kept from the last run: reads the
  // store's list and, where it differs, shows that instead. Run() does this
  // right after the first frame; event-loop task only.
  void CheckConversations();

  // The contact's name for `number`, "" when none is known. Event-loop
  // task only.
  std::string DisplayName(std::string_view number) const;
  // Names from now on (an address book that has finished loading): every
  // list entry is labelled again. Event-loop task only.
  void SetDisplayName(DisplayNameFunc names);

  // ---- For tests and benchmarks (event-loop task only).
  widgets::Application& app() { return *app_; }
  widgets::TextView& status_view() { return *status_view_; }
  widgets::InputField& tel_field() { return *tel_field_; }
  widgets::List& contacts_list() { return *contacts_list_; }
  widgets::Table& message_table() { return *message_table_; }
  widgets::InputField& text_field() { return *text_field_; }
  widgets::TextView& message_view() { return *message_view_; }
  widgets::Flex& message_frame() { return *message_frame_; }
  widgets::Grid& message_grid() { return *message_grid_; }
  widgets::Pages& page_stack() { return *page_stack_; }
  widgets::TextView& help_view() { return *help_view_; }
  widgets::TextView& confirm_view() { return *confirm_view_; }
  const ConversationList& conversation_list() const { return list_; }
  // Conversation key -> conversation.
  const ConversationMap& conversation_map() const { return list_.conversations(); }
  // The conversation the table shows, `with` its recipient.
  const Conversation& current_conversation() const { return *shown_; }
  const userstate::UnreadCounts& unread_counts() const { return list_.unread_counts(); }
  // Null when there is no search.
  SearchPanel* search_panel() { return search_panel_.get(); }

 private:
  struct Token {};

 public:
  Interface(Token, ConversationStore& store, MessageSender& sender, Options options);

 private:
  void BuildWidgets();
  void StartStatusFeeder(std::shared_ptr<logfilter::StatusLines> log_lines);
  void SetStatus(std::string text);
  // Reads the list again from the store and shows it where it differs from
  // the list last read, keeping the conversation on show.
  void ReloadConversations();

  // ConversationList::Observer: the list widget follows the entries.
  void EntriesCleared() override;
  void EntryAdded(int index) override;
  void EntryMoved(int from, int to) override;
  void EntryChanged(int index) override;
  // The entry's text: the name or number, and the unread count.
  std::string Label(const std::string& key) const;

  // Makes the conversation of `key` current with `recipient` as the number
  // to send to, shows it and clears its unread count.
  void Show(const std::string& key, const std::string& recipient);
  // Opens (or starts) the conversation of `number`, makes it current and
  // its entry the list's current one.
  void OpenNumber(const std::string& number);

  // The search ("/"): opened over what was on show, which Escape brings
  // back; a result opens its conversation with the message selected. n and
  // N in the table then go to the next and previous line that matches.
  void OpenSearch();
  void CloseSearch();
  void OpenFound(const search::Found& found);
  bool SearchKey(const widgets::KeyEvent& key, bool in_table);

  // The key help.
  std::optional<widgets::KeyEvent> AppCapture(const widgets::KeyEvent& key);
  void OpenHelp();
  void CloseHelp();
  std::string HelpText(widgets::Widget* focus) const;

  // Makes a copy of the conversation on show the table's content, follows
  // its end and selects its last line.
  void ShowCurrent();

  // Key captures: return the key to let it pass, nullopt to consume it.
  std::optional<widgets::KeyEvent> MainChatCapture(const widgets::KeyEvent& key);
  std::optional<widgets::KeyEvent> TelCapture(const widgets::KeyEvent& key);
  std::optional<widgets::KeyEvent> ListCapture(const widgets::KeyEvent& key);
  std::optional<widgets::KeyEvent> TableCapture(const widgets::KeyEvent& key);
  std::optional<widgets::KeyEvent> PopupCapture(const widgets::KeyEvent& key);
  std::optional<widgets::KeyEvent> TextCapture(const widgets::KeyEvent& key);

  // Done and list actions.
  void TelDone(widgets::Key key);
  // What "Tel: " holds changed: a name is searched for (contact_offers.h).
  void TelChanged(const std::string& text);
  void ShowOffers(bool show);
  void TextDone(widgets::Key key);
  void ListChanged(int index);
  void ItemSelected(const std::string& key);
  // The event-loop half of OnReceived.
  void ShowReceived(const std::string& from, std::chrono::system_clock::time_point at,
                    const std::string& msg);
  void OpenPopup();
  // The event-loop half of OnSent.
  void ShowSent(const std::string& to, std::chrono::system_clock::time_point at,
                const std::string& msg);
  // Appends a sent message's line to its conversation.
  void AppendSent(const std::string& to, std::chrono::system_clock::time_point at,
                  const std::string& msg);
  // The event-loop half of OnOutboxEvent.
  void ApplyOutboxEvents();
  // Gives every conversation its lines still in the outbox and redraws the
  // one on show.
  void RefreshOutboxLines();
  // Shows the conversation on show again, keeping the selected row unless
  // it was the last one.
  void ReshowCurrent();
  // r, d and k on an outbox line of the table; false when the key is not one
  // of them or the line is not in the outbox.
  bool OutboxKey(char32_t key);

  // ---- Reading and writing (interface_reading.cc): the counter, line
  // breaks, the editor, copying, deleting, the next unread conversation,
  // when a conversation counts as read, and the one shown at start.
  void BuildReading();
  // A real Enter in "Tel: ": opens the number and moves on to "Text: ".
  void TelEnter(widgets::Key key);
  void FocusChanged(widgets::Widget* focus);
  // The conversation on show is read now when its table or "Text: " has the
  // focus, else once it has been on show for kReadAfter.
  void StartReading();
  void NextUnread();
  void EditDraft();
  void CopyMessage();
  void AskDelete();
  std::optional<widgets::KeyEvent> ConfirmCapture(const widgets::KeyEvent& key);
  void DeleteConversation(const std::string& key);
  // Takes a deleted conversation out of the list (and off the screen).
  void ForgetConversation(const std::string& key);
  // The conversation has been read: its count clears (through the service
  // on an attached screen).
  void MarkRead(const std::string& key);
  // A push to the conversation on show while its table is not at its end:
  // selection and view stay; false when the table is at its end.
  bool KeepPlace(const std::string& from);
  // Shows the conversation kept from the last run, when there is one.
  void ShowKept();
  void SaveShown();

  std::string shown_path_;
  std::shared_ptr<widgets::TextView> confirm_view_;
  std::shared_ptr<widgets::Grid> confirm_grid_;
  std::function<void()> on_confirm_;
  widgets::Widget* focus_before_confirm_ = nullptr;
  // The timer that marks the conversation on show read; 0 when none runs.
  widgets::Application::TimerId read_timer_ = 0;

  ConversationStore& store_;
  MessageSender& sender_;
  Clock now_;
  Settings settings_;
  DisplayNameFunc display_name_;
  ReceivedFunc on_received_;
  // Until Build hands it to the search panel.
  SearchFunc options_search_;

  OutboxPort* outbox_ = nullptr;
  ServiceLink* service_ = nullptr;
  int outbox_token_ = 0;
  restsms::PushEvents* pushes_ = nullptr;
  int pushes_token_ = 0;
  Mutex outbox_events_mu_;
  std::vector<outbox::Event> outbox_events_ GUARDED_BY(outbox_events_mu_);
  bool outbox_posted_ GUARDED_BY(outbox_events_mu_) = false;

  ConversationList list_;
  // The list kept from the last run, shown until CheckConversations.
  std::optional<std::vector<server::ConversationHead>> unchecked_heads_;
  // What the table shows: its content.
  std::shared_ptr<const Conversation> shown_;
  widgets::Widget* focus_before_help_ = nullptr;
  widgets::Widget* focus_before_search_ = nullptr;
  // What n and N look for in the texts of the result last opened: the
  // terms its contact's name and number do not hold; none when nothing was
  // opened from the search.
  std::optional<search::Query> found_query_;

  std::unique_ptr<widgets::Application> app_;
  std::shared_ptr<widgets::Pages> page_stack_;
  std::shared_ptr<widgets::InputField> tel_field_;
  std::shared_ptr<ContactDirectory> contacts_;
  std::unique_ptr<ContactOffers> offers_;
  std::shared_ptr<widgets::List> contacts_list_;
  std::shared_ptr<widgets::Table> message_table_;
  std::shared_ptr<widgets::TextView> message_view_;
  std::shared_ptr<widgets::Flex> message_frame_;
  std::shared_ptr<widgets::Grid> message_grid_;
  std::shared_ptr<widgets::TextView> status_view_;
  // The status line shows why the last send (or its recording) failed; the
  // next send that succeeds replaces it.
  bool status_send_error_ = false;
  // When the interface last set the status line itself; log lines logged
  // before then are older news and are not shown.
  std::chrono::steady_clock::time_point status_said_at_;
  PushErrorStatus push_error_;
  std::shared_ptr<widgets::TextView> help_view_;
  std::shared_ptr<widgets::Grid> help_grid_;
  std::shared_ptr<widgets::InputField> text_field_;
  std::shared_ptr<widgets::Flex> chat_column_;
  std::shared_ptr<widgets::Flex> main_chat_flex_;
  std::shared_ptr<widgets::Flex> root_flex_;
  // Last, so that its thread ends before the widgets go.
  std::unique_ptr<SearchPanel> search_panel_;
};

}  // namespace ruvo::gui
