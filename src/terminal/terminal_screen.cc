#include "terminal/terminal_screen.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/format.h"
#include "common/system_error.h"
#include "terminal/alert.h"
#include "terminal/child_process.h"
#include "terminal/restore.h"
#include "terminal/restore_internal.h"

namespace ruvo::terminal {
namespace {

// Alternate screen on; mouse reporting off; bracketed paste and focus
// reporting on; cursor hidden; a clean screen in default colours.
constexpr char kInitSequence[] =
    "\x1b[?1049h\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1006l\x1b[?2004h\x1b[?1004h\x1b[?25l"
    "\x1b[0m\x1b[2J";

}  // namespace

TerminalScreen::TerminalScreen() : own_fd_(true) {}

TerminalScreen::TerminalScreen(int in_fd, int out_fd) : in_fd_(in_fd), out_fd_(out_fd) {}

TerminalScreen::~TerminalScreen() { Fini(); }

Status TerminalScreen::Init() {
  if (active_) return OkStatus();
  if (own_fd_) {
    const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return SystemError("open /dev/tty");
    in_fd_ = out_fd_ = fd;
  }
  if (tcgetattr(in_fd_, &saved_) != 0) {
    Error e = SystemError("terminal");
    if (own_fd_) close(in_fd_);
    return e;
  }
  if (pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    Error e = SystemError("pipe");
    if (own_fd_) close(in_fd_);
    return e;
  }
  if (Status s = TakeTerminal(); !s.ok()) {
    close(wake_pipe_[0]);
    close(wake_pipe_[1]);
    wake_pipe_[0] = wake_pipe_[1] = -1;
    if (own_fd_) close(in_fd_);
    return s;
  }
  active_ = true;
  {
    MutexLock lock(mu_);
    finished_ = false;
  }
  reader_ = std::thread([this] { ReadLoop(); });
  return OkStatus();
}

Status TerminalScreen::TakeTerminal() {
  termios raw = saved_;
  raw.c_iflag &=
      ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  internal::ActivateRestore(out_fd_, saved_, wake_pipe_[1]);
  if (tcsetattr(in_fd_, TCSANOW, &raw) != 0) {
    Error e = SystemError("terminal");
    internal::DeactivateRestore();
    return e;
  }
  renderer_ = Renderer(ColorModeFromEnv(std::getenv("COLORTERM")));
  WriteAll(kInitSequence);
  back_.Resize(QuerySize());
  renderer_.Invalidate();
  return OkStatus();
}

void TerminalScreen::StopReader() {
  const char q = 'q';
  [[maybe_unused]] ssize_t n = write(wake_pipe_[1], &q, 1);
  if (reader_.joinable()) reader_.join();
}

Result<int> TerminalScreen::RunChild(const std::vector<std::string>& argv) {
  if (!active_) return Screen::RunChild(argv);
  StopReader();
  // Puts back the saved settings and the normal screen; the signal handlers
  // stay installed and do nothing while no terminal is registered.
  RestoreTerminal();
  Result<int> result = RunAndWait(argv, in_fd_);
  // Keys typed while the program ran but not read by it are not ours.
  tcflush(in_fd_, TCIFLUSH);
  if (Status s = TakeTerminal(); !s.ok()) {
    // The terminal cannot be taken back: end as a hung-up terminal does.
    active_ = false;
    MutexLock lock(mu_);
    finished_ = true;
    cv_.NotifyAll();
    return result;
  }
  reader_ = std::thread([this] { ReadLoop(); });
  return result;
}

void TerminalScreen::SetClipboard(std::string_view text) {
  if (active_) WriteAll(ClipboardSequence(text));
}

void TerminalScreen::Fini() {
  if (!active_) {
    // A terminal lost in RunChild(): only the reader's pipe is left.
    if (wake_pipe_[0] >= 0) {
      internal::DeactivateRestore();
      close(wake_pipe_[0]);
      close(wake_pipe_[1]);
      wake_pipe_[0] = wake_pipe_[1] = -1;
      if (own_fd_) close(in_fd_);
      in_fd_ = out_fd_ = -1;
    }
    return;
  }
  active_ = false;
  StopReader();
  RestoreTerminal();
  internal::DeactivateRestore();
  close(wake_pipe_[0]);
  close(wake_pipe_[1]);
  wake_pipe_[0] = wake_pipe_[1] = -1;
  if (own_fd_) {
    close(in_fd_);
    in_fd_ = out_fd_ = -1;
  }
  MutexLock lock(mu_);
  finished_ = true;
  cv_.NotifyAll();
}

std::optional<Size> TerminalSizeOf(int fd) {
  winsize ws{};
  if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
    return Size{ws.ws_col, ws.ws_row};
  }
  return std::nullopt;
}

Size TerminalScreen::QuerySize() const { return TerminalSizeOf(out_fd_).value_or(Size{80, 24}); }

Size TerminalScreen::GetSize() const { return back_.size(); }

void TerminalScreen::ShowCursor(int x, int y) {
  cursor_x_ = x;
  cursor_y_ = y;
}

void TerminalScreen::HideCursor() { cursor_x_ = cursor_y_ = -1; }

void TerminalScreen::Show() {
  if (!active_) return;
  out_.clear();
  renderer_.Render(back_, cursor_x_, cursor_y_, out_);
  WriteAll(out_);
}

void TerminalScreen::Notify(std::string_view title, std::string_view body) {
  if (active_) WriteAll(NotifySequence(title, body));
}

void TerminalScreen::Bell() {
  if (active_) WriteAll(kBellSequence);
}

void TerminalScreen::Sync() {
  renderer_.Invalidate();
  Show();
}

void TerminalScreen::WriteAll(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(out_fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{out_fd_, POLLOUT, 0};
        poll(&p, 1, 100);
        continue;
      }
      return;  // the terminal is gone; the reader will notice
    }
    bytes_written_ += static_cast<size_t>(n);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

std::optional<Event> TerminalScreen::PollEvent() {
  return PollEventUntil(std::chrono::steady_clock::time_point::max());
}

std::optional<Event> TerminalScreen::PollEventUntil(std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(mu_);
  while (!finished_ && events_.empty()) {
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      cv_.Wait(mu_);
    } else if (!cv_.WaitUntil(mu_, deadline) && !finished_ && events_.empty()) {
      return Event::Interrupt();
    }
  }
  if (events_.empty()) return std::nullopt;
  Event e = events_.front();
  events_.pop_front();
  lock.Unlock();
  if (e.type == Event::Type::kResize) {
    back_.Resize(QuerySize());
    renderer_.Invalidate();
  }
  return e;
}

void TerminalScreen::PostEvent(const Event& event) {
  MutexLock lock(mu_);
  if (finished_) return;
  events_.push_back(event);
  cv_.NotifyOne();
}

void TerminalScreen::ReadLoop() {
  KeyDecoder decoder;
  char buf[4096];
  auto deliver = [this](const std::vector<KeyEvent>& keys) {
    if (keys.empty()) return;
    MutexLock lock(mu_);
    for (const KeyEvent& k : keys) events_.push_back(Event::OfKey(k));
    cv_.NotifyOne();
  };
  for (;;) {
    int timeout = -1;
    if (auto deadline = decoder.Deadline()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - KeyDecoder::Clock::now());
      timeout = left.count() < 0 ? 0 : static_cast<int>(left.count()) + 1;
    }
    pollfd fds[2] = {{in_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    const int r = poll(fds, 2, timeout);
    if (r < 0 && errno != EINTR) break;
    deliver(decoder.Poll(KeyDecoder::Clock::now()));
    if (r <= 0) continue;
    if (fds[1].revents & POLLIN) {
      char wake[64];
      const ssize_t n = read(wake_pipe_[0], wake, sizeof wake);
      bool resize = false;
      for (ssize_t i = 0; i < n; ++i) {
        if (wake[i] == 'q') return;
        if (wake[i] == 'w') resize = true;
      }
      if (resize) PostEvent(Event::Resize());
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = read(in_fd_, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;  // the terminal hung up
      deliver(decoder.Feed(std::string_view(buf, static_cast<size_t>(n)), KeyDecoder::Clock::now()));
    }
  }
  // No more input will come: let the event loop end.
  MutexLock lock(mu_);
  finished_ = true;
  cv_.NotifyAll();
}

}  // namespace ruvo::terminal
