#include "gui/app.h"

#include "gui/interface.h"
#include "gui/ports.h"

namespace ruvo::gui {

Status run(server::server& store, restsms::client& client,
           std::shared_ptr<Channel<std::string>> log_lines) {
  return run(store, client, std::move(log_lines), {});
}

Status run(server::server& store, restsms::client& client,
           std::shared_ptr<Channel<std::string>> log_lines,
           const std::function<void(ShowSentFunc)>& on_ready) {
  // The callback left in the client holds the interface only weakly, so a
  // push that arrives after this returns finds nothing to show.
  ServerStore conversation_store(store);
  ClientSender sender(client);
  std::shared_ptr<Interface> ui =
      Interface::Build(conversation_store, sender, std::move(log_lines), Interface::Options{});
  if (on_ready) {
    std::weak_ptr<Interface> weak = ui;
    on_ready([weak](const std::string& to, std::chrono::system_clock::time_point at,
                    const std::string& text) {
      if (auto live = weak.lock()) live->OnSent(to, at, text);
    });
  }
  return ui->Run();
}

}  // namespace ruvo::gui
