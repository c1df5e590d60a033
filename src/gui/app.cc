#include "gui/app.h"

#include "gui/interface.h"
#include "gui/ports.h"

namespace ruvo::gui {

Status run(server::server& store, restsms::client& client,
           std::shared_ptr<Channel<std::string>> log_lines) {
  // The callback left in the client holds the interface only weakly, so a
  // push that arrives after this returns finds nothing to show.
  ServerStore conversation_store(store);
  ClientSender sender(client);
  std::shared_ptr<Interface> ui =
      Interface::Build(conversation_store, sender, std::move(log_lines), Interface::Options{});
  return ui->Run();
}

}  // namespace ruvo::gui
