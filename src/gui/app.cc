#include "gui/app.h"

#include "gui/interface.h"
#include "gui/ports.h"

namespace ruvo::gui {

std::string UnreadPathFor(const std::string& db_path) { return db_path + ".state"; }

Status run(server::server& store, restsms::client& client,
           std::shared_ptr<Channel<std::string>> log_lines, RunOptions options) {
  // The callback left in the client holds the interface only weakly, so a
  // push that arrives after this returns finds nothing to show.
  ServerStore conversation_store(store);
  ClientSender sender(client);
  Interface::Options ui_options;
  ui_options.settings = options.settings;
  ui_options.unread_path = std::move(options.unread_path);
  ui_options.display_name = std::move(options.display_name);
  ui_options.on_received = std::move(options.on_received);
  std::shared_ptr<Interface> ui =
      Interface::Build(conversation_store, sender, std::move(log_lines), std::move(ui_options));
  return ui->Run();
}

}  // namespace ruvo::gui
