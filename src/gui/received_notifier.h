// Announces received messages outside the screen, through a
// notify::Notifier: the summary is the contact's name (else the number), the
// body the text's first line. A message whose conversation is on show while
// the terminal window has the focus is already in front of the user and
// raises nothing.
//
//   auto announce = std::make_shared<ReceivedNotifier>(notify::Mode::kDesktop,
//       [ui] { return ui->app().screen(); }, names);
//   options.on_received = [announce](const ReceivedMessage& m) { (*announce)(m); };
//
// The terminal's own notification and bell go to the screen that `screen`
// returns when they are needed (nothing while it returns nullptr).
//
// Thread safety: call operator() from the event-loop task only.
#pragma once

#include <functional>

#include "gui/interface.h"
#include "notify/notifier.h"
#include "terminal/screen.h"

namespace ruvo::gui {

class ReceivedNotifier {
 public:
  using ScreenFunc = std::function<terminal::Screen*()>;

  ReceivedNotifier(notify::Mode mode, ScreenFunc screen, DisplayNameFunc names,
                   notify::DesktopOptions desktop = {});

  void operator()(const ReceivedMessage& message);

  const notify::Notifier& notifier() const { return notifier_; }

 private:
  class ScreenAlerts : public notify::TerminalAlerts {
   public:
    explicit ScreenAlerts(ScreenFunc screen) : screen_(std::move(screen)) {}
    void Notify(const notify::Notification& n) override {
      if (terminal::Screen* s = screen_()) s->Notify(n.summary, n.body);
    }
    void Bell() override {
      if (terminal::Screen* s = screen_()) s->Bell();
    }

   private:
    ScreenFunc screen_;
  };

  ScreenAlerts alerts_;
  DisplayNameFunc names_;
  notify::Notifier notifier_;
};

}  // namespace ruvo::gui
