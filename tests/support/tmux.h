// Test support: one program in a terminal, driven like a user drives it. Each
// TmuxTerminal is a private tmux server (its own socket name, no
// configuration file) holding one window of a fixed size. The program runs
// under a small shell wrapper that records the terminal settings before and
// after the program and the program's exit status, so a test can check that
// the terminal was restored; the pane stays open after the program ended so
// its last screen can still be read.
//
// Not thread-safe: use one object from one thread. The server is killed at
// destruction.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace ruvo::testing {

class TmuxTerminal {
 public:
  // `scratch` is a directory the object may write its files into.
  TmuxTerminal(std::string scratch, int width, int height);
  ~TmuxTerminal();
  TmuxTerminal(const TmuxTerminal&) = delete;
  TmuxTerminal& operator=(const TmuxTerminal&) = delete;

  // Starts argv (with exactly the environment `env`, plus TERM from tmux)
  // in the window; its standard error goes to a file (see stderr_text).
  // Returns false when tmux could not be started.
  bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env);

  // Keys by tmux name ("Tab", "Enter", "Down", "C-c", ...).
  void Keys(const std::vector<std::string>& keys);
  // Literal text, typed as it is.
  void Type(const std::string& text);
  // Pastes `text` as a terminal paste: wrapped in the bracketed-paste
  // markers when the program asked for them, "\n" sent as a carriage return.
  void Paste(const std::string& text);

  // The visible screen, one text line per row; with escapes, the colour and
  // attribute changes as SGR sequences.
  std::string Screen(bool escapes = false);
  // Polls the screen until it contains `text`; false after `limit`.
  bool WaitForText(const std::string& text, std::chrono::milliseconds limit);

  // The program's exit status once it has ended.
  std::optional<int> ExitStatus();
  std::optional<int> WaitForExit(std::chrono::milliseconds limit);
  // `stty -g` before the program started and after it ended (empty until then).
  std::string SttyBefore();
  std::string SttyAfter();
  // A tmux format evaluated for the pane, e.g. "#{alternate_on}".
  std::string PaneFormat(const std::string& format);
  // Any other tmux command on this server ("set", "-s", ...); its output.
  std::string Command(const std::vector<std::string>& args);
  std::string stderr_text();

 private:
  std::vector<std::string> Tmux(std::vector<std::string> args);
  std::string TmuxOut(std::vector<std::string> args);

  std::string scratch_;
  std::string socket_;
  int width_;
  int height_;
  bool started_ = false;
};

// Whether `text` holds `part`.
bool Has(const std::string& text, const std::string& part);

// Row `y` of a screen as TmuxTerminal::Screen returns it (empty past its end).
std::string RowOf(const std::string& screen, int y);

// The first line of `text` that holds `part`; empty when none does.
std::string LineWith(const std::string& text, const std::string& part);

}  // namespace ruvo::testing
