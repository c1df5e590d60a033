#include "gui/app.h"

#include "gui/interface.h"
#include "gui/ports.h"
#include "widgets/application.h"

namespace ruvo::gui {

void StopRequest::Request() {
  std::lock_guard lock(mu_);
  requested_ = true;
  if (app_ != nullptr) app_->Stop();
}

bool StopRequest::Attach(widgets::Application* app) {
  std::lock_guard lock(mu_);
  if (requested_) return false;
  app_ = app;
  return true;
}

void StopRequest::Detach() {
  std::lock_guard lock(mu_);
  app_ = nullptr;
}

Status run(server::server& store, restsms::client& client,
           std::shared_ptr<Channel<std::string>> log_lines, StopRequest* stop) {
  // The callback left in the client holds the interface only weakly, so a
  // push that arrives after this returns finds nothing to show.
  ServerStore conversation_store(store);
  ClientSender sender(client);
  std::shared_ptr<Interface> ui =
      Interface::Build(conversation_store, sender, std::move(log_lines), Interface::Options{});
  if (stop == nullptr) return ui->Run();
  if (!stop->Attach(&ui->app())) return OkStatus();
  Status ran = ui->Run();
  stop->Detach();
  return ran;
}

}  // namespace ruvo::gui
