// The background service's side of its attached screens: one stream of
// events per screen (hub.Attach), fed by what happens in the service —
// pushes the store has taken, sends, outbox changes, log lines — and the
// state the screens share: the unread counts (kept in the database's state
// file, as the interactive mode keeps them) and the notifications, raised
// once per received message however many screens are attached.
//
//   Hub hub(options);
//   pushes.Subscribe({.received = [&](...) { hub.Received(from, at, text); },
//                     .handled = [&](const Status& s) { hub.PushHandled(s); }});
//   box->Subscribe([&](const outbox::Event& e) { hub.OutboxChanged(e); });
//   ...on a control socket thread, per screen:
//   Hub::Screen screen = hub.Attach(out_now);  // its hello, then its events
//   while (auto events = hub.Wait(screen.id, 1s)) { ...send them... }
//   hub.Detach(screen.id);
//
// While a screen's thread waits with nothing to send, an event goes to the
// screen at once through its `out_now`, from the thread that made it: the
// hand-over to the screen's thread is spared where it would cost most, on
// the way of a push to the screens. What `out_now` cannot write at once
// waits for the screen's thread, in order.
//
// Thread safety: every method may be called from any thread. The
// notifications are raised on a thread of the hub's own.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/channel.h"
#include "common/mutex.h"
#include "control/protocol.h"
#include "logfilter/log_fan_out.h"
#include "notify/notifier.h"
#include "outbox/outbox.h"
#include "phone_numbers/phone_numbers.h"
#include "service/events.h"
#include "userstate/unread_state.h"

namespace ruvo::service {

// Events a screen may have waiting before it counts as gone (it then
// attaches again and reads everything afresh).
inline constexpr size_t kMaxWaitingEvents = 65536;

class Hub {
 public:
  struct Options {
    std::string program;  // the version line, for the hello
    // Unread counts are kept (and saved at `unread_path`, "" in memory only)
    // only when the [interface] setting asks for them.
    bool count_unread = false;
    std::string unread_path;
    notify::Mode notify = notify::Mode::kOff;
    notify::DesktopOptions desktop;
    // The outbox whose entries the hello carries; may be null.
    outbox::Outbox* outbox = nullptr;
    // How numbers are read for the configured region: a push counts for,
    // and is on show in, the list entry of its person-number
    // (gui::PersonKeyOf), the key the screens show and count by.
    phone_numbers::NumberReader numbers;
  };

  explicit Hub(Options options);
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Names for numbers in notifications, from now on (an address book that
  // has finished loading).
  void SetNames(std::function<std::string(std::string_view number)> names) EXCLUDES(mu_);

  // ---- What happens in the service.
  // A pushed message the store has taken.
  void Received(const std::string& number, std::chrono::system_clock::time_point at,
                const std::string& text) EXCLUDES(mu_);
  // How a push ended (stored, a repeat of a stored one, or failed).
  void PushHandled(const Status& outcome) EXCLUDES(mu_);
  // A message sent outside the outbox (a script's send).
  void Sent(const std::string& number, std::chrono::system_clock::time_point at,
            const std::string& text) EXCLUDES(mu_);
  void OutboxChanged(const outbox::Event& change) EXCLUDES(mu_);
  void StatusLine(const logfilter::StatusLine& line) EXCLUDES(mu_);

  // ---- The screens.
  struct Screen {
    uint64_t id = 0;
    Event hello;
  };
  // Writes an encoded event to the screen if it can at once (see
  // control::ControlServer::Handler's out_now); false: nothing written.
  using WriteNow = std::function<bool(std::string_view event)>;
  // The screen's events go through `write_now` (may be empty) while its
  // thread waits in Wait.
  Screen Attach(WriteNow write_now = {}) EXCLUDES(mu_);
  void Detach(uint64_t screen) EXCLUDES(mu_);
  // The screen's waiting events (encoded), waiting up to `timeout` for one;
  // empty when none came. nullopt: the screen fell too far behind, or the
  // hub is stopping; its stream should end.
  std::optional<std::vector<std::string>> Wait(uint64_t screen, std::chrono::milliseconds timeout)
      EXCLUDES(mu_);
  // What the screen shows ("" for nothing) and whether its terminal has the
  // focus. A message to a conversation on show is not counted unread.
  void Showing(uint64_t screen, const std::string& key, bool focus) EXCLUDES(mu_);
  // A screen has read the conversation `key` (each screen decides when: its
  // table or "Text: " took the focus, or it stayed on show long enough): its
  // count clears on every screen.
  void MarkRead(const std::string& key) EXCLUDES(mu_);
  // The conversation of `number` (a spelling, or the key of a bucket) has
  // been deleted: the count of its person-number goes, and every screen is
  // told to drop that entry from its list.
  void Deleted(const std::string& number) EXCLUDES(mu_);
  // Ends every screen's stream, and waits (a little) until each has
  // detached.
  void Stop() EXCLUDES(mu_);

  int screens() const EXCLUDES(mu_);
  // The unread counts now (for `ruvo status`).
  userstate::UnreadCounts unread() const EXCLUDES(mu_);

 private:
  struct ScreenState {
    std::deque<std::string> waiting;
    WriteNow write_now;
    // The screen's thread waits in Wait: no write of its own is under way.
    bool parked = false;
    bool overflowed = false;
    std::string showing;
    bool focus = true;
  };
  // Raises notifications in a screen's terminal: the first attached one.
  class ScreenAlerts;

  void BroadcastLocked(const Event& event) REQUIRES(mu_);
  void SaveUnreadLocked() REQUIRES(mu_);
  void RunNotifier();

  const Options options_;
  mutable Mutex mu_;
  CondVar changed_;
  std::map<uint64_t, ScreenState> screens_ GUARDED_BY(mu_);
  uint64_t next_screen_ GUARDED_BY(mu_) = 1;
  userstate::UnreadCounts unread_ GUARDED_BY(mu_);
  bool unread_save_failed_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::function<std::string(std::string_view)> names_ GUARDED_BY(mu_);

  // Messages to announce: the notifier is used on its own thread only.
  std::shared_ptr<Channel<Event>> to_announce_;
  std::thread notifier_thread_;
};

}  // namespace ruvo::service
