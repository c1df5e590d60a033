#include "notify/notifier.h"

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstring>

#include "common/format.h"
#include "common/system_error.h"
#include "common/utf8.h"
#include "logfilter/log.h"

namespace ruvo::notify {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

// `text` as valid UTF-8 of at most `max_bytes` (then ending in "…"), with
// every byte that starts no well-formed sequence and every control character
// (C0, DEL, C1) turned into U+FFFD and tabs into spaces. D-Bus refuses
// invalid UTF-8, and a terminal must not see control characters.
std::string CleanText(std::string_view text, size_t max_bytes) {
  static constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
  std::string out;
  while (!text.empty()) {
    size_t len = 0;
    char32_t c = DecodeUtf8(text, len);
    text.remove_prefix(len);
    if (c == '\t') {
      c = ' ';
    } else if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) {
      c = 0xFFFD;
    }
    AppendUtf8(c, out);
  }
  if (out.size() > max_bytes) {
    size_t cut = max_bytes - kEllipsis.size();
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80)
      --cut;  // a code point's start
    out.resize(cut);
    out += kEllipsis;
  }
  return out;
}

std::string BusErrorText(const sd_bus_error& error, int r) {
  if (error.message != nullptr && *error.message != '\0') return error.message;
  if (error.name != nullptr && *error.name != '\0') return error.name;
  return ErrnoText(r < 0 ? -r : r);
}

}  // namespace

Result<Mode> ParseMode(std::string_view name) {
  for (size_t i = 0; i < std::size(kModeNames); ++i) {
    if (name == kModeNames[i]) return static_cast<Mode>(i);
  }
  return Error(Sprintf("notify must be one of [desktop terminal bell off], and %s was not", name));
}

Notification ForMessage(std::string_view from, std::string_view text) {
  const size_t end = text.find_first_of("\r\n");
  return Notification{CleanText(from, kMaxBodyBytes), CleanText(text.substr(0, end), kMaxBodyBytes)};
}

std::string EscapeMarkup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

Notifier::Notifier(Mode mode, TerminalAlerts& alerts, DesktopOptions options)
    : mode_(mode), alerts_(alerts), options_(std::move(options)) {
  // The bus is reached on the worker: a desktop that is slow to answer (or
  // never does) must not hold up the caller, which is the interface's start.
  // What arrives meanwhile waits in the queue.
  if (mode_ == Mode::kDesktop) worker_ = std::thread([this] { Run(); });
}

Notifier::~Notifier() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
  if (failed_.load()) FlushToTerminal();
}

void Notifier::FlushToTerminal() {
  std::deque<Notification> left;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    left.swap(queue_);
  }
  for (const Notification& n : left) {
    alerts_.Notify(n);
    alerts_.Bell();
  }
}

void Notifier::Fail(const std::string& reason) {
  if (failed_.exchange(true)) return;
  logfilter::Log("Warning: desktop notifications: %s; notifying in the terminal", reason);
}

void Notifier::Notify(const Notification& notification) {
  switch (mode_) {
    case Mode::kOff: return;
    case Mode::kBell: alerts_.Bell(); return;
    case Mode::kTerminal: alerts_.Notify(notification); return;
    case Mode::kDesktop: break;
  }
  if (failed_.load()) {
    // Those queued while the bus was still being reached come first.
    FlushToTerminal();
    alerts_.Notify(notification);
    alerts_.Bell();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.size() >= kQueueCapacity) {
      ++dropped_;
      return;
    }
    queue_.push_back(notification);
  }
  wake_.notify_all();
}

void Notifier::Run() {
  sd_bus* bus = nullptr;
  std::string failure;
  int r = 0;
  if (options_.bus_address.empty()) {
    r = sd_bus_open_user(&bus);
  } else if ((r = sd_bus_new(&bus)) >= 0 &&
             (r = sd_bus_set_address(bus, options_.bus_address.c_str())) >= 0 &&
             (r = sd_bus_set_bus_client(bus, 1)) >= 0) {
    r = sd_bus_start(bus);
  }
  if (r < 0) failure = Sprintf("cannot connect to the session bus: %s", ErrnoText(-r));
  if (failure.empty()) {
    (void)sd_bus_set_method_call_timeout(bus,
                                         static_cast<uint64_t>(options_.call_timeout_ms) * 1000);
    // The capabilities tell whether the server reads markup in the body; it
    // also proves that a notification server is there at all.
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    r = sd_bus_call_method(bus, kService, kPath, kInterface, "GetCapabilities", &error, &reply, "");
    if (r < 0) {
      failure = Sprintf("%s: %s", kService, BusErrorText(error, r));
    } else if (sd_bus_message_enter_container(reply, 'a', "s") >= 0) {
      const char* capability = nullptr;
      while (sd_bus_message_read(reply, "s", &capability) > 0) {
        if (std::strcmp(capability, "body-markup") == 0) markup_ = true;
      }
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
  }
  if (!failure.empty()) Fail(failure);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connected_ = failure.empty();
  }
  wake_.notify_all();
  if (!failure.empty()) {
    if (bus != nullptr) sd_bus_flush_close_unref(bus);
    return;
  }

  while (failure.empty()) {
    Notification next;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) break;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    const std::string body = markup_ ? EscapeMarkup(next.body) : next.body;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints,
    // expire_timeout): a new notification with the server's own timeout.
    r = sd_bus_call_method(bus, kService, kPath, kInterface, "Notify", &error, &reply,
                           "susssasa{sv}i", options_.app_name.c_str(), uint32_t{0}, "",
                           next.summary.c_str(), body.c_str(), 0, 1, "category", "s", "im.received",
                           int32_t{-1});
    if (r < 0) failure = Sprintf("%s: %s", kService, BusErrorText(error, r));
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
  }
  if (!failure.empty()) Fail(failure);
  if (bus != nullptr) sd_bus_flush_close_unref(bus);
}

}  // namespace ruvo::notify
