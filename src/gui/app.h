// The entry point of the interactive mode's user interface.
//
//   auto log_lines = std::make_shared<ruvo::logfilter::StatusLines>(12);
//   ... make a LogFanOut writing into log_lines the log filter's output ...
//   auto stop = std::make_shared<ruvo::gui::StopRequest>();  // Request() on SIGTERM
//   ruvo::gui::RunOptions options;
//   options.stop = stop.get();
//   ruvo::Status ui = ruvo::gui::RunInterface(*store, *client, log_lines, std::move(options));
//   store->Close();
//   if (!ui.ok()) {            // the terminal could not be used
//     std::fprintf(stderr, "%s\n", ui.error().message().c_str());
//     /* end with status 2 */
//   }
//
// RunInterface builds the screen, subscribes it to the pushes of
// `options.pushes`, starts the task that shows each log line of `log_lines` on the status line,
// loads the stored conversations and runs the event loop on the calling task
// until the user presses Ctrl-C. It returns an error when the terminal
// cannot be opened or the loop fails; the terminal has been given back by
// then, so the caller can print the error and exit with status 2.
//
// Thread safety: call from the main task only, once. `store`, `client` and
// the push events must stay alive until the process ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/channel.h"
#include "common/error.h"
#include "common/mutex.h"
#include "gui/contact_offers.h"
#include "gui/interface.h"
#include "logfilter/log_fan_out.h"
#include "notify/notifier.h"
#include "outbox/outbox.h"
#include "phone_numbers/phone_numbers.h"
#include "restsms/phone_client.h"
#include "server/message_store.h"

namespace ruvo::widgets {
class Application;
}

namespace ruvo::gui {

struct RunOptions;

// Lets another task end the interface as Ctrl-C does (the program's SIGTERM
// and SIGINT). Request may be called from any thread at any time: before
// RunInterface, it keeps RunInterface from taking the screen at all; during
// RunInterface, it stops the loop, which gives the terminal back; after
// RunInterface, it does nothing.
class StopRequest {
 public:
  void Request() EXCLUDES(mu_);

 private:
  friend Status RunInterfaceOn(ConversationStore&, MessageSender&,
                               std::shared_ptr<logfilter::StatusLines>, RunOptions);
  // False when a stop was requested already.
  bool Attach(widgets::Application* app) EXCLUDES(mu_);
  void Detach() EXCLUDES(mu_);

  Mutex mu_;
  widgets::Application* app_ GUARDED_BY(mu_) = nullptr;
  bool requested_ GUARDED_BY(mu_) = false;
};

// Names for numbers that become known while the interface runs: an address
// book read on a thread of its own, so that reading it never delays the
// first frame. Set may be called from any thread at any time, before,
// during or after RunInterface, and again with newer names: names set
// before the interface starts are in its first frame; the running
// interface takes new ones at once and redraws its list with them.
class NameSupply {
 public:
  // Waits until the running interface has redrawn with `names` (or returns
  // at once when no interface runs).
  void Set(DisplayNameFunc names) EXCLUDES(mu_);

 private:
  friend Status RunInterfaceOn(ConversationStore&, MessageSender&,
                               std::shared_ptr<logfilter::StatusLines>, RunOptions);
  // The names set so far (empty when none); from now on every Set goes to
  // `deliver` too.
  DisplayNameFunc Attach(std::function<void(const DisplayNameFunc&)> deliver) EXCLUDES(mu_);
  void Detach() EXCLUDES(mu_);

  Mutex mu_;
  DisplayNameFunc names_ GUARDED_BY(mu_);
  // Queues the names to the interface's loop; held while it runs, so that
  // Detach cannot let the loop go while it is being reached.
  std::function<void(const DisplayNameFunc&)> deliver_ GUARDED_BY(mu_);
};

// Shows, in the running interface, a message that was sent outside the
// screen (to, time of the send, text). Any thread; waits until it is shown;
// does nothing once the interface has ended.
using ShowSentFunc = std::function<void(
    const std::string& to, std::chrono::system_clock::time_point at, const std::string& text)>;

// What the program may set beyond the defaults: the [interface] settings,
// where unread counts are kept, names for numbers, a hook for received
// messages (interface.h says when each is called), `on_ready`, handed the
// interface's ShowSentFunc once the interface is built and before its loop
// starts, and `stop`, through which another task may end the interface.
struct RunOptions {
  Settings settings;
  std::string unread_path;
  // Where the conversation index is kept (server::IndexPathFor the
  // database); "" keeps it in memory only.
  std::string index_path;
  DisplayNameFunc display_name;
  // Names that arrive later; when given, they replace `display_name` as
  // soon as they are set.
  std::shared_ptr<NameSupply> names;
  ReceivedFunc on_received;
  std::function<void(ShowSentFunc)> on_ready;
  StopRequest* stop = nullptr;
  // How a received message is announced outside the screen (see
  // received_notifier.h); off: not at all.
  notify::Mode notify = notify::Mode::kOff;
  notify::DesktopOptions desktop;
  // Where Enter in "Text: " puts messages (see interface.h); null: sent at
  // once, waiting for the phone.
  OutboxPort* outbox = nullptr;
  // The background service the screen is attached to (see interface.h).
  ServiceLink* service = nullptr;
  // The pushes to show (see interface.h); null: none.
  restsms::PushEvents* pushes = nullptr;
  // Handed the interface once it is built, before its loop starts, for the
  // events of an attached screen's service.
  std::function<void(const std::shared_ptr<Interface>&)> on_built;
  // Where the drafts are kept (DraftsPathFor the database); "": in memory.
  std::string drafts_path;
  // What "/" searches with (see interface.h); empty: no search.
  SearchFunc search;
  // The address book's name search for "Tel: "; null: numbers only.
  std::shared_ptr<ContactDirectory> contacts;
  // Where the conversation on show is kept for the next start; "" for none.
  std::string shown_path;
  // How numbers are read for the configured region: spellings of one
  // person-number share a list entry.
  phone_numbers::NumberReader numbers;
};

Status RunInterface(server::MessageStore& store, restsms::PhoneClient& client,
                    std::shared_ptr<logfilter::StatusLines> log_lines, RunOptions options = {});

// The same over the ports: an attached screen's store and sender are the
// service's, reached over the control socket.
Status RunInterfaceOn(ConversationStore& store, MessageSender& sender,
                      std::shared_ptr<logfilter::StatusLines> log_lines, RunOptions options = {});

}  // namespace ruvo::gui
