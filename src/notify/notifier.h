// Telling the user that a message arrived, outside the program's screen.
//
//   notify::Notifier notifier(notify::Mode::kDesktop, alerts);   // at start-up
//   notifier.Notify(notify::ForMessage("Jane Doe", text));        // per message
//
// Modes (the setting "notify"):
//   desktop   a freedesktop notification over D-Bus (org.freedesktop.
//             Notifications.Notify on the session bus, through sd-bus). When
//             there is no session bus or no notification server, or a call
//             fails later, the terminal's own notification and a bell are
//             used instead; the failure is logged once ("Warning: desktop
//             notifications: REASON; notifying in the terminal").
//   terminal  the terminal's own notification (TerminalAlerts::Notify).
//   bell      the terminal bell (TerminalAlerts::Bell).
//   off       nothing.
//
// Notify never blocks: desktop notifications are handed to a worker thread
// through a queue of kQueueCapacity; when it is full (the notification
// server is stuck) further notifications are dropped.
//
// Thread safety: a Notifier is built, used and destroyed on one thread (the
// user-interface task); it calls TerminalAlerts only on that thread, from
// within Notify. The worker thread owns the D-Bus connection.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/error.h"

namespace ruvo::notify {

enum class Mode { kDesktop, kTerminal, kBell, kOff };

// "desktop", "terminal", "bell", "off".
inline constexpr std::string_view kModeNames[] = {"desktop", "terminal", "bell", "off"};

// The mode named `name` (one of kModeNames), or the error "notify must be
// one of [desktop terminal bell off], and NAME was not".
Result<Mode> ParseMode(std::string_view name);

// What one notification says, as plain UTF-8 text without control
// characters.
struct Notification {
  std::string summary;  // who sent the message: the name, else the number
  std::string body;     // the first line of the message
};

// The notification for a message from `from` (a name or a number) with
// `text`: the body is the text's first line, cut at kMaxBodyBytes with "…".
// Invalid UTF-8 and control characters become U+FFFD (a tab a space).
Notification ForMessage(std::string_view from, std::string_view text);
inline constexpr size_t kMaxBodyBytes = 200;

// `text` with the characters that notification markup gives a meaning
// replaced by entities: & < > " '.
std::string EscapeMarkup(std::string_view text);

// The terminal's own ways of getting attention; the interface implements
// them through its terminal layer.
class TerminalAlerts {
 public:
  virtual ~TerminalAlerts() = default;
  virtual void Notify(const Notification& notification) = 0;
  virtual void Bell() = 0;
};

// How the desktop notifications reach D-Bus; tests point it at a private bus.
struct DesktopOptions {
  // The session bus address; empty: DBUS_SESSION_BUS_ADDRESS or the user's
  // default bus, as sd-bus finds it.
  std::string bus_address;
  // The application name the notification server shows.
  std::string app_name = "ruvo";
  // How long one D-Bus call may take; also the longest start-up wait.
  int call_timeout_ms = 3000;
};

inline constexpr size_t kQueueCapacity = 16;

class Notifier {
 public:
  // In desktop mode, connects to the session bus and asks the notification
  // server for its capabilities on its worker thread, never waiting for
  // them: notifications queue meanwhile. Without a bus or a server (or one
  // that does not answer within options.call_timeout_ms) it falls back to
  // `alerts`, and what was queued goes there at the next Notify (or at the
  // end). `alerts` is only called on the caller's thread and must outlive
  // the Notifier.
  Notifier(Mode mode, TerminalAlerts& alerts, DesktopOptions options = {});
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  void Notify(const Notification& notification);

  Mode mode() const { return mode_; }
  // True while desktop notifications go to D-Bus (not fallen back).
  bool desktop_active() const { return mode_ == Mode::kDesktop && !failed_.load(); }
  // Desktop notifications dropped because the queue was full.
  size_t dropped() const { return dropped_.load(); }

 private:
  void Run();  // the worker thread
  // Hands what is still queued to the terminal; on the caller's thread.
  void FlushToTerminal();
  // Records the first failure and logs it; later ones are ignored.
  void Fail(const std::string& reason);

  const Mode mode_;
  TerminalAlerts& alerts_;
  const DesktopOptions options_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Notification> queue_;  // guarded by mutex_
  bool stopping_ = false;           // guarded by mutex_
  std::optional<bool> connected_;   // the start-up answer; guarded by mutex_
  bool markup_ = false;             // the server reads body markup; written before connected_ is set

  std::atomic<bool> failed_{false};
  std::atomic<size_t> dropped_{0};
  std::thread worker_;
};

}  // namespace ruvo::notify
