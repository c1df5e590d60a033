// The scripting subcommands `send`, `export`, `status` and `outbox`, and the control
// socket that the interactive mode and the background service serve them on
// (the service serves its attached screens there too).
//
// Each subcommand first asks the ruvo running on the same database (through
// its control socket); when none runs it opens the database itself, as
// `logs` does (so a database held by something else fails with "timeout",
// status 2).
//
// Thread safety: the subcommands run on the main thread. InterfaceControl's
// requests run on the control socket's threads and use only the store, the
// client, the ShowSentFunc and the screen requests, which are thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "control/control_server.h"
#include "flagwise/flagwise.h"
#include "gui/app.h"
#include "main/conversation_names.h"
#include "outbox/outbox.h"
#include "restsms/phone_client.h"
#include "server/message_store.h"
#include "service/screen_requests.h"

namespace ruvo::entry {

// Runs `send`, `export` or `status` (the selected subcommand); returns the
// exit status.
int RunScripting(const flagwise::CommandConfig& root, const flagwise::CommandConfig& selected);

// Asks the ruvo running on `db_path` (an interface or the background
// service) to answer `request`, handing its output to `out`: nullopt when
// none runs, else the exit status (its error printed on standard error).
std::optional<int> AskRunningRuvo(const std::string& db_path, const control::Request& request,
                                  const std::function<bool(std::string_view bytes)>& out);

// The numbers of the conversations stored in the database at `db_path`, as
// ConversationNumberLines gives them: from the running interface when one
// runs, else from the file when it exists (never creating it). Empty when
// neither can be read.
std::string StoredNumberLines(const std::string& db_path);

// The control socket of an interactive run or of the background service.
class InterfaceControl {
 public:
  // Opens the socket of the database at `db_path`; sends made through it
  // are shown with `show_sent`, and `send --queue` and `outbox` use
  // `outbox`. A background service also serves its screens' requests with
  // `screens`. A failure is logged as a warning and leaves the run without
  // a socket (nullptr). A screen's search ("found") also finds
  // conversations by what `search_names` knows them by.
  static std::unique_ptr<InterfaceControl> Start(
      const std::string& db_path, std::shared_ptr<server::MessageStore> store,
      std::shared_ptr<restsms::PhoneClient> client, gui::ShowSentFunc show_sent,
      outbox::Outbox* outbox = nullptr, service::ScreenRequests* screens = nullptr,
      std::shared_ptr<const ConversationNames> search_names = nullptr);
  ~InterfaceControl() { Stop(); }

  // Stops serving and removes the socket file.
  void Stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<control::ControlServer> server_;
};

}  // namespace ruvo::entry
