#include "gui/received_notifier.h"

namespace ruvo::gui {

// Skips messages already in front of the user, finds the sender's name (else the number) and
// passes name and text to notifier_. alerts_ is declared before notifier_, so it is built before
// notifier_ is given it.
ReceivedNotifier::ReceivedNotifier(notify::Mode mode, ScreenFunc screen, DisplayNameFunc names,
                                   notify::DesktopOptions desktop)
    : alerts_(std::move(screen)),
      names_(std::move(names)),
      notifier_(mode, alerts_, std::move(desktop)) {}

void ReceivedNotifier::operator()(const ReceivedMessage& message) {
  if (message.on_show && message.terminal_focus) return;
  // A name function that returns an empty name falls back to the raw number.
  std::string from = names_ ? names_(message.number) : std::string();
  if (from.empty()) from = message.number;
  notifier_.Notify(notify::ForMessage(from, message.text));
}

}  // namespace ruvo::gui
