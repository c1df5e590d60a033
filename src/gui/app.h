// The entry point of the interactive mode's user interface.
//
//   auto log_lines = std::make_shared<ruvo::Channel<std::string>>(12);
//   ... make a tee writing into log_lines the log filter's output ...
//   ruvo::Status ui = ruvo::gui::run(*store, *client, log_lines);
//   if (!ui.ok()) {            // the terminal could not be used
//     store->Close();
//     std::fprintf(stderr, "%s\n", ui.error().message().c_str());
//     std::exit(2);
//   }
//
// run builds the screen, installs the client's ReceiveMessage callback,
// starts the task that shows each log line of `log_lines` on the status line,
// loads the stored conversations and runs the event loop on the calling task
// until the user presses Ctrl-C. It returns an error when the terminal
// cannot be opened or the loop fails; the terminal has been given back by
// then, so the caller can print the error and exit with status 2.
//
// Thread safety: call from the main task only, once. `store` and `client`
// must stay alive until the process ends (the receive endpoint keeps calling
// the installed callback, which does nothing once the loop has stopped).
#pragma once

#include <memory>
#include <string>

#include "common/channel.h"
#include "common/error.h"
#include "gui/interface.h"
#include "notify/notifier.h"
#include "restsms/client.h"
#include "server/server.h"

namespace ruvo::gui {

// What the program may set beyond the defaults: the [interface] settings,
// where unread counts are kept, names for numbers and a hook for received
// messages (interface.h says when each is called).
struct RunOptions {
  Settings settings;
  std::string unread_path;
  DisplayNameFunc display_name;
  ReceivedFunc on_received;
  // How a received message is announced outside the screen (see
  // received_notifier.h); off: not at all.
  notify::Mode notify = notify::Mode::kOff;
  notify::DesktopOptions desktop;
};

// The file beside the database that keeps the unread counts.
std::string UnreadPathFor(const std::string& db_path);

Status run(server::server& store, restsms::client& client,
           std::shared_ptr<Channel<std::string>> log_lines, RunOptions options = {});

}  // namespace ruvo::gui
