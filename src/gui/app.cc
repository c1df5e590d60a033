#include "gui/app.h"

#include "gui/interface.h"
#include "gui/ports.h"
#include "gui/received_notifier.h"
#include "widgets/application.h"

namespace ruvo::gui {

void StopRequest::Request() {
  MutexLock lock(mu_);
  requested_ = true;
  if (app_ != nullptr) app_->Stop();
}

bool StopRequest::Attach(widgets::Application* app) {
  MutexLock lock(mu_);
  if (requested_) return false;
  app_ = app;
  return true;
}

void StopRequest::Detach() {
  MutexLock lock(mu_);
  app_ = nullptr;
}

void NameSupply::Set(DisplayNameFunc names) {
  MutexLock lock(mu_);
  names_ = std::move(names);
  if (deliver_) deliver_(names_);
}

DisplayNameFunc NameSupply::Attach(std::function<void(const DisplayNameFunc&)> deliver) {
  MutexLock lock(mu_);
  deliver_ = std::move(deliver);
  return names_;
}

void NameSupply::Detach() {
  MutexLock lock(mu_);
  deliver_ = nullptr;
}

Status RunInterface(server::MessageStore& store, restsms::PhoneClient& client,
                    std::shared_ptr<logfilter::StatusLines> log_lines, RunOptions options) {
  // The callback left in the client holds the interface only weakly, so a
  // push that arrives after this returns finds nothing to show.
  MessageStoreConversations conversation_store(store, options.index_path);
  ClientSender sender(client);
  Status status =
      RunInterfaceOn(conversation_store, sender, std::move(log_lines), std::move(options));
  // The next start shows the list kept now, read after this run's changes.
  conversation_store.UpdateIndex();
  return status;
}

Status RunInterfaceOn(ConversationStore& conversation_store, MessageSender& sender,
                      std::shared_ptr<logfilter::StatusLines> log_lines, RunOptions options) {
  Interface::Options ui_options;
  ui_options.settings = options.settings;
  ui_options.unread_path = std::move(options.unread_path);
  ui_options.display_name = options.display_name;
  ui_options.outbox = options.outbox;
  ui_options.service = options.service;
  ui_options.pushes = options.pushes;
  ui_options.drafts_path = std::move(options.drafts_path);
  ui_options.search = std::move(options.search);
  ui_options.contacts = options.contacts;
  ui_options.shown_path = std::move(options.shown_path);
  ui_options.numbers = options.numbers;
  // The notifier needs the interface's screen, which exists once the
  // interface is built; received messages reach it only from the event loop,
  // which starts after that.
  auto announce = std::make_shared<std::unique_ptr<ReceivedNotifier>>();
  ui_options.on_received = [announce,
                            hook = std::move(options.on_received)](const ReceivedMessage& m) {
    if (hook) hook(m);
    if (*announce) (**announce)(m);
  };
  std::shared_ptr<Interface> ui =
      Interface::Build(conversation_store, sender, std::move(log_lines), std::move(ui_options));
  if (options.on_built) options.on_built(ui);
  if (options.on_ready) {
    std::weak_ptr<Interface> weak = ui;
    options.on_ready([weak](const std::string& to, std::chrono::system_clock::time_point at,
                            const std::string& text) {
      if (auto live = weak.lock()) live->OnSent(to, at, text);
    });
  }
  if (options.notify != notify::Mode::kOff) {
    // The notifier runs on the event loop and asks the interface, whose
    // names may change while it runs.
    Interface* shown = ui.get();
    *announce = std::make_unique<ReceivedNotifier>(
        options.notify, [shown] { return shown->app().screen(); },
        [shown](std::string_view number) { return shown->DisplayName(number); },
        std::move(options.desktop));
  }
  // Names set while the loop runs reach it through its update queue. A Set
  // waits for the loop, which always ends by releasing it (a stop, the end
  // of Run, a screen that fails), so the supply is attached only where Run
  // follows, and Detach never waits for a loop that will not run.
  auto run = [&]() -> Status {
    std::shared_ptr<NameSupply> names = options.names;
    if (names) {
      widgets::Application* app = &ui->app();
      std::weak_ptr<Interface> weak = ui;
      DisplayNameFunc early = names->Attach([app, weak](const DisplayNameFunc& set) {
        app->QueueUpdateDraw([weak, set] {
          if (auto live = weak.lock()) live->SetDisplayName(set);
        });
      });
      if (early) ui->SetDisplayName(std::move(early));
    }
    Status ran = ui->Run();
    if (names) names->Detach();
    return ran;
  };
  Status status = OkStatus();
  StopRequest* stop = options.stop;
  if (stop == nullptr) {
    status = run();
  } else if (stop->Attach(&ui->app())) {
    status = run();
    stop->Detach();
  }
  announce->reset();  // ends the desktop worker before the interface goes
  ui->SaveDrafts();
  return status;
}

}  // namespace ruvo::gui
