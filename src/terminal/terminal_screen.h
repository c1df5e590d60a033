// The Screen on the real terminal: raw mode through termios, the alternate
// screen, output as the diff of the back buffer against what is shown, keys
// decoded from the terminal's bytes, resizes on SIGWINCH.
//
// Mouse reporting is switched off. Bracketed paste is switched on, so a
// paste arrives whole as one Key::kPaste event and never as typed keys, and
// so is focus reporting (Key::kFocusIn / kFocusOut); both are switched off
// again on every way out (RestoreTerminal). Colours: 24-bit when COLORTERM says "truecolor" or
// "24bit", otherwise RGB colours are written as their nearest palette entry.
//
// Init() registers the terminal with RestoreTerminal() (restore.h) and
// installs handlers for the fatal signals that put the terminal back before
// the process dies. Fini() restores it on the normal way out.
//
// Thread-safety as Screen. A reader thread, started by Init() and joined by
// Fini(), turns input into events.
#pragma once

#include <termios.h>

#include <deque>
#include <optional>
#include <string>
#include <thread>

#include "common/mutex.h"
#include "terminal/render.h"
#include "terminal/screen.h"

namespace ruvo::terminal {

class TerminalScreen : public Screen {
 public:
  // Uses /dev/tty. A screen may be initialised once.
  TerminalScreen();
  // Uses the given descriptors (for example a pseudo-terminal in a test);
  // not closed by the screen.
  TerminalScreen(int in_fd, int out_fd);
  ~TerminalScreen() override;

  Status Init() override;
  void Fini() override;
  Size GetSize() const override;
  CellBuffer& Buffer() override { return back_; }
  const CellBuffer& Buffer() const override { return back_; }
  void ShowCursor(int x, int y) override;
  void HideCursor() override;
  void Show() override;
  void Sync() override;
  std::optional<Event> PollEvent() override;
  std::optional<Event> PollEventUntil(std::chrono::steady_clock::time_point deadline) override;
  void PostEvent(const Event& event) override;
  // Written at once, between two frames (the caller is the event loop).
  void Notify(std::string_view title, std::string_view body) override;
  void Bell() override;
  void SetClipboard(std::string_view text) override;
  // Stops reading keys, gives the terminal back as it was before Init(),
  // runs the program on it, then takes the terminal over again, reads keys
  // again and redraws everything at the next Show().
  Result<int> RunChild(const std::vector<std::string>& argv) override;

  // Bytes written to the terminal so far.
  size_t bytes_written() const { return bytes_written_; }

 private:
  void ReadLoop();
  // Stops the reader thread (it returns when it reads 'q' from the pipe).
  void StopReader();
  // Raw mode, the alternate screen and a fresh frame.
  Status TakeTerminal();
  void WriteAll(std::string_view bytes);
  Size QuerySize() const;

  int in_fd_ = -1;
  int out_fd_ = -1;
  bool own_fd_ = false;
  bool active_ = false;
  int wake_pipe_[2] = {-1, -1};
  termios saved_{};  // as the terminal was before Init()

  CellBuffer back_;
  Renderer renderer_{ColorMode::k256};
  std::string out_;
  int cursor_x_ = -1, cursor_y_ = -1;
  size_t bytes_written_ = 0;

  std::thread reader_;
  Mutex mu_;
  CondVar cv_;
  std::deque<Event> events_ GUARDED_BY(mu_);
  bool finished_ GUARDED_BY(mu_) = false;
};

// The size of the terminal `fd` is on; nullopt when it is on none.
std::optional<Size> TerminalSizeOf(int fd);

}  // namespace ruvo::terminal
