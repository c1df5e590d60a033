#include "service/hub.h"

#include <algorithm>
#include <utility>

#include "gui/conversation_list.h"
#include "logfilter/log.h"
#include "server/message_store.h"

namespace ruvo::service {

using logfilter::Log;

namespace {

// How long Stop waits for the screens' streams to end.
constexpr std::chrono::seconds kStopWait{2};

// Notifications waiting for the notifier thread; beyond this the oldest go.
constexpr size_t kAnnounceRoom = 64;

}  // namespace

class Hub::ScreenAlerts : public notify::TerminalAlerts {
 public:
  explicit ScreenAlerts(Hub& hub) : hub_(hub) {}
  void Notify(const notify::Notification& n) override { Send(n.summary, n.body, false); }
  void Bell() override { Send("", "", true); }

 private:
  void Send(const std::string& summary, const std::string& body, bool bell) {
    Event alert;
    alert.kind = Event::Kind::kAlert;
    alert.summary = summary;
    alert.body = body;
    alert.bell = bell;
    MutexLock lock(hub_.mu_);
    // One terminal raises it: the screen attached first. With none attached
    // there is no terminal to raise it in.
    if (hub_.screens_.empty()) return;
    ScreenState& first = hub_.screens_.begin()->second;
    first.waiting.push_back(EncodeEvent(alert));
    hub_.changed_.NotifyAll();
  }

  Hub& hub_;
};

Hub::Hub(Options options)
    : options_(std::move(options)), to_announce_(std::make_shared<Channel<Event>>(kAnnounceRoom)) {
  if (options_.count_unread && !options_.unread_path.empty()) {
    Result<userstate::UnreadCounts> counts = userstate::LoadUnreadCounts(options_.unread_path);
    MutexLock lock(mu_);
    if (counts.ok()) {
      unread_ = std::move(*counts);
    } else {
      Log("Error: reading unread counts: %s", counts.error().message());
    }
  }
  if (options_.notify != notify::Mode::kOff) {
    notifier_thread_ = std::thread([this] { RunNotifier(); });
  }
}

Hub::~Hub() {
  Stop();
  to_announce_->Close();
  if (notifier_thread_.joinable()) notifier_thread_.join();
}

void Hub::RunNotifier() {
  ScreenAlerts alerts(*this);
  notify::Notifier notifier(options_.notify, alerts, options_.desktop);
  while (std::optional<Event> message = to_announce_->Receive()) {
    std::string from;
    {
      MutexLock lock(mu_);
      if (names_) from = names_(message->number);
    }
    if (from.empty()) from = message->number;
    notifier.Notify(notify::ForMessage(from, message->text));
  }
}

void Hub::SetNames(std::function<std::string(std::string_view number)> names) {
  MutexLock lock(mu_);
  names_ = std::move(names);
}

void Hub::Received(const std::string& number, std::chrono::system_clock::time_point at,
                   const std::string& text) {
  Event received;
  received.kind = Event::Kind::kReceived;
  received.number = number;
  received.at = at;
  received.text = text;
  const std::string key = gui::PersonKeyOf(options_.numbers, number);
  bool in_front = false;  // on show in a terminal that has the focus
  {
    MutexLock lock(mu_);
    bool on_show = false;
    for (const auto& [id, screen] : screens_) {
      if (screen.showing != key) continue;
      on_show = true;
      in_front = in_front || screen.focus;
    }
    BroadcastLocked(received);
    if (options_.count_unread && !on_show) {
      int& count = unread_[key];
      count = std::min(count + 1, userstate::kMaxUnreadCount);
      Event unread;
      unread.kind = Event::Kind::kUnread;
      unread.key = key;
      unread.count = count;
      BroadcastLocked(unread);
      SaveUnreadLocked();
    }
  }
  if (options_.notify != notify::Mode::kOff && !in_front) {
    (void)to_announce_->SendReplacingOldest(std::move(received));
  }
}

void Hub::PushHandled(const Status& outcome) {
  Event handled;
  handled.kind = Event::Kind::kPushHandled;
  if (!outcome.ok()) handled.text = outcome.error().message();
  MutexLock lock(mu_);
  BroadcastLocked(handled);
}

void Hub::Sent(const std::string& number, std::chrono::system_clock::time_point at,
               const std::string& text) {
  Event sent;
  sent.kind = Event::Kind::kSent;
  sent.number = number;
  sent.at = at;
  sent.text = text;
  MutexLock lock(mu_);
  BroadcastLocked(sent);
}

void Hub::OutboxChanged(const outbox::Event& change) {
  Event event;
  event.kind = Event::Kind::kOutbox;
  event.change = change;
  MutexLock lock(mu_);
  BroadcastLocked(event);
}

void Hub::StatusLine(const logfilter::StatusLine& line) {
  Event event;
  event.kind = Event::Kind::kStatus;
  event.text = line.text;
  event.logged = line.logged;
  MutexLock lock(mu_);
  BroadcastLocked(event);
}

Hub::Screen Hub::Attach(WriteNow write_now) {
  Screen screen;
  screen.hello.kind = Event::Kind::kHello;
  screen.hello.protocol = control::kProtocolVersion;
  screen.hello.program = options_.program;
  // The screen's queue exists before the outbox is read: a change made in
  // between is in both, and applying one twice changes nothing.
  {
    MutexLock lock(mu_);
    screen.id = next_screen_++;
    screens_[screen.id].write_now = std::move(write_now);
    screen.hello.screen = screen.id;
    if (options_.count_unread) screen.hello.unread = unread_;
  }
  if (options_.outbox != nullptr) screen.hello.outbox = options_.outbox->Snapshot();
  return screen;
}

void Hub::Detach(uint64_t screen) {
  MutexLock lock(mu_);
  screens_.erase(screen);
  changed_.NotifyAll();
}

std::optional<std::vector<std::string>> Hub::Wait(uint64_t screen,
                                                  std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(mu_);
  while (true) {
    const auto it = screens_.find(screen);
    if (stopping_ || it == screens_.end() || it->second.overflowed) return std::nullopt;
    ScreenState& state = it->second;
    if (!state.waiting.empty()) {
      std::vector<std::string> events(std::make_move_iterator(state.waiting.begin()),
                                      std::make_move_iterator(state.waiting.end()));
      state.waiting.clear();
      state.parked = false;
      return events;
    }
    state.parked = true;
    if (!changed_.WaitUntil(mu_, deadline)) {
      // The map may have changed meanwhile.
      if (const auto again = screens_.find(screen); again != screens_.end()) {
        again->second.parked = false;
      }
      return std::vector<std::string>{};
    }
  }
}

void Hub::Showing(uint64_t screen, const std::string& key, bool focus) {
  MutexLock lock(mu_);
  const auto it = screens_.find(screen);
  if (it == screens_.end()) return;
  it->second.showing = key;
  it->second.focus = focus;
}

void Hub::MarkRead(const std::string& key) {
  MutexLock lock(mu_);
  if (unread_.erase(key) == 0) return;
  Event cleared;
  cleared.kind = Event::Kind::kUnread;
  cleared.key = key;
  cleared.count = 0;
  BroadcastLocked(cleared);
  SaveUnreadLocked();
}

void Hub::Deleted(const std::string& number) {
  Event deleted;
  deleted.kind = Event::Kind::kDeleted;
  deleted.key = gui::PersonKeyOf(options_.numbers, number);
  MutexLock lock(mu_);
  BroadcastLocked(deleted);
  if (unread_.erase(deleted.key) > 0) SaveUnreadLocked();
}

void Hub::Stop() {
  MutexLock lock(mu_);
  stopping_ = true;
  changed_.NotifyAll();
  // Each stream ends at once; its thread then lets go of the hub.
  const auto deadline = std::chrono::steady_clock::now() + kStopWait;
  while (!screens_.empty()) {
    if (!changed_.WaitUntil(mu_, deadline)) break;
  }
}

int Hub::screens() const {
  MutexLock lock(mu_);
  return static_cast<int>(screens_.size());
}

userstate::UnreadCounts Hub::unread() const {
  MutexLock lock(mu_);
  return unread_;
}

void Hub::BroadcastLocked(const Event& event) {
  if (screens_.empty()) return;
  const std::string encoded = EncodeEvent(event);
  bool queued = false;
  for (auto& [id, screen] : screens_) {
    if (screen.overflowed) continue;
    // Straight to a screen whose thread has nothing to write: nothing can
    // come between.
    if (screen.parked && screen.waiting.empty() && screen.write_now && screen.write_now(encoded)) {
      continue;
    }
    queued = true;
    if (screen.waiting.size() >= kMaxWaitingEvents) {
      screen.overflowed = true;
      screen.waiting.clear();
      continue;
    }
    screen.waiting.push_back(encoded);
  }
  if (queued) changed_.NotifyAll();
}

void Hub::SaveUnreadLocked() {
  if (options_.unread_path.empty()) return;
  Status saved = userstate::SaveUnreadCounts(options_.unread_path, unread_);
  if (!saved.ok() && !unread_save_failed_) {
    unread_save_failed_ = true;  // once: the counts still work for this run
    Log("Error: saving unread counts: %s", saved.error().message());
  }
}

}  // namespace ruvo::service
