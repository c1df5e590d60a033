// The Screen interface: what widgets draw on and where events come from.
//
// Drawing goes to a back buffer of cells (SetContent, Fill); Show() makes the
// real screen match it, writing only what changed since the last Show();
// Sync() rewrites everything. Events (keys, resizes, interrupts posted by the
// program) come out of PollEvent() in order.
//
// Thread-safety: PostEvent() may be called from any thread at any time,
// also before Init() and after Fini() (then the event is dropped). Every
// other member belongs to the one task that runs the event loop.
//
// Two implementations: TerminalScreen (terminal_screen.h) drives the real
// terminal; MemoryScreen (memory_screen.h) keeps everything in memory for
// tests and benchmarks.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "terminal/cell.h"
#include "terminal/key.h"
#include "terminal/style.h"

namespace ruvo::terminal {

class Screen {
 public:
  virtual ~Screen() = default;

  // Takes over the terminal. Fails when it cannot be used.
  virtual Status Init() = 0;
  // Gives the terminal back as it was. Idempotent; PollEvent() then returns
  // nullopt.
  virtual void Fini() = 0;

  virtual Size GetSize() const = 0;
  // The back buffer; drawing happens here.
  virtual CellBuffer& Buffer() = 0;
  virtual const CellBuffer& Buffer() const = 0;

  // Shows the cursor at (x, y) after the next Show(), or hides it.
  virtual void ShowCursor(int x, int y) = 0;
  virtual void HideCursor() = 0;

  // Brings the visible screen up to date with the back buffer.
  virtual void Show() = 0;
  // Redraws the whole visible screen from the back buffer.
  virtual void Sync() = 0;

  // Blocks until the next event; nullopt once the screen is finished.
  virtual std::optional<Event> PollEvent() = 0;
  // The same, but gives up at `deadline`: an interrupt event then.
  virtual std::optional<Event> PollEventUntil(std::chrono::steady_clock::time_point deadline) = 0;
  // Queues an event behind those already waiting. Thread-safe.
  virtual void PostEvent(const Event& event) = 0;

  // Asks the terminal for a notification of its own (alert.h) with a plain
  // `title` and `body`, made safe by the screen. Nothing by default.
  virtual void Notify(std::string_view title, std::string_view body) {
    (void)title;
    (void)body;
  }
  // Rings the terminal bell. Nothing by default.
  virtual void Bell() {}
  // Asks the terminal to put `text` on the system clipboard (OSC 52; a
  // terminal that does not allow it ignores the request). Nothing by default.
  virtual void SetClipboard(std::string_view text) { (void)text; }

  // Runs another program (an editor) and waits for it, as RunAndWait
  // (child_process.h) does. A screen on a real terminal hands the terminal
  // over to the program first and takes it back afterwards, with the whole
  // screen drawn anew at the next Show(); this default runs the program
  // without a terminal of its own. Returns its exit status.
  virtual Result<int> RunChild(const std::vector<std::string>& argv);

  // Conveniences over Buffer().
  int SetContent(int x, int y, char32_t base, std::u32string_view combining, Style style) {
    return Buffer().Set(x, y, base, combining, style);
  }
  void Clear(Style style = {}) { Buffer().Fill(style); }
};

// Draws UTF-8 text from (x, y) rightwards, at most `max_width` columns,
// grapheme by grapheme (combining marks join their base; invalid bytes each
// become U+FFFD). Returns the columns used. Everything passes through the
// CellBuffer's safety rules.
int PrintText(Screen& screen, int x, int y, int max_width, std::string_view utf8, Style style);

}  // namespace ruvo::terminal
