/*
 * Drives one program inside a private tmux server. Each call goes through Tmux, which adds this
 * object's socket name and an empty configuration file, so no server or setup outside the test is
 * touched. Start writes a shell wrapper into the scratch directory and opens the session; the
 * wrapper leaves status, stderr and stty files behind, which ExitStatus, stderr_text and the Stty
 * readers pick up. Keys, Type and Paste feed input. Screen and WaitForText read back what the pane
 * shows.
 */
#include "tests/support/tmux.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <sstream>

#include "tests/support/process.h"

namespace ruvo::testing {
namespace {

// One word for sh, in single quotes.
std::string ShellQuote(const std::string& word) {
  // Each quote inside the word closes the quoting, adds an escaped quote and reopens it: it's
  // becomes 'it'\''s'.
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Strips only trailing CR and LF, so a status file holding "0\n" reads as "0".
std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

TmuxTerminal::TmuxTerminal(std::string scratch, int width, int height)
    : scratch_(std::move(scratch)), width_(width), height_(height) {
  // The process id plus a counter shared by all objects gives each server its own socket, for
  // example ruvo-e2e-4242-0 and then ruvo-e2e-4242-1. The counter is atomic so objects built on
  // different threads never share a number.
  static std::atomic<int> counter{0};
  socket_ = "ruvo-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

TmuxTerminal::~TmuxTerminal() {
  // Only a started object can own a server worth killing.
  if (started_) RunProgram({"tmux", "-L", socket_, "kill-server"}, ProgramEnv(scratch_));
}

std::vector<std::string> TmuxTerminal::Tmux(std::vector<std::string> args) {
  args.insert(args.begin(), {"tmux", "-L", socket_, "-f", "/dev/null"});
  return args;
}

std::string TmuxTerminal::TmuxOut(std::vector<std::string> args) {
  std::vector<std::string> env = ProgramEnv(scratch_);
  // The exit status is dropped; callers see only standard output, and a hung tmux is cut off after
  // ten seconds.
  return RunProgram(Tmux(std::move(args)), env, std::chrono::seconds(10)).out;
}

bool TmuxTerminal::Start(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  // env -i leaves the program exactly the listed variables. TERM is left double-quoted so that the
  // shell in the pane expands it to the value tmux gives the pane.
  std::string command = "env -i";
  for (const std::string& e : env) command += " " + ShellQuote(e);
  command += " TERM=\"$TERM\"";
  for (const std::string& a : argv) command += " " + ShellQuote(a);
  const std::string dir = ShellQuote(scratch_);
  // The status is written to status.part and then renamed, so a reader never sees a half-written
  // number. stty.after comes after the status, and the final sleep keeps the pane, and with it the
  // last screen, alive.
  WriteFile(scratch_ + "/tmux-run.sh",
            "stty -g > " + dir + "/stty.before\n" + command + " 2>" + dir + "/stderr\n" +
                "echo $? > " + dir + "/status.part && mv " + dir + "/status.part " + dir +
                "/status\n" + "stty -g > " + dir + "/stty.after\n" + "exec sleep 3600\n");
  const RunResult r =
      RunProgram(Tmux({"new-session", "-d", "-s", "e2e", "-x", std::to_string(width_), "-y",
                       std::to_string(height_), "sh " + scratch_ + "/tmux-run.sh"}),
                 ProgramEnv(scratch_), std::chrono::seconds(10));
  // Set even when new-session failed, so the destructor still kills any server the call brought
  // up.
  started_ = true;
  return r.status == 0;
}

void TmuxTerminal::Keys(const std::vector<std::string>& keys) {
  std::vector<std::string> args = {"send-keys", "-t", "e2e"};
  args.insert(args.end(), keys.begin(), keys.end());
  TmuxOut(args);
}

// -l sends the text as literal characters rather than as key names.
void TmuxTerminal::Type(const std::string& text) { TmuxOut({"send-keys", "-t", "e2e", "-l", text}); }

void TmuxTerminal::Paste(const std::string& text) {
  TmuxOut({"set-buffer", "-b", "test-paste", text});
  // -p wraps the paste in bracketed-paste markers when the program asked for them; -d deletes the
  // buffer after pasting.
  TmuxOut({"paste-buffer", "-p", "-d", "-b", "test-paste", "-t", "e2e"});
}

std::string TmuxTerminal::Screen(bool escapes) {
  std::vector<std::string> args = {"capture-pane", "-p", "-t", "e2e"};
  if (escapes) args.push_back("-e");
  return TmuxOut(args);
}

bool TmuxTerminal::WaitForText(const std::string& text, std::chrono::milliseconds limit) {
  // Captures the whole screen every 100 ms until the text appears or the limit runs out.
  return WaitUntil([&] { return Screen().find(text) != std::string::npos; }, limit,
                   std::chrono::milliseconds(100));
}

std::optional<int> TmuxTerminal::ExitStatus() {
  const std::string text = Trimmed(ReadFile(scratch_ + "/status"));
  // An empty text means the wrapper has not yet renamed status.part into place.
  if (text.empty()) return std::nullopt;
  return std::atoi(text.c_str());
}

std::optional<int> TmuxTerminal::WaitForExit(std::chrono::milliseconds limit) {
  // The result of this wait is not checked. When the limit passes, the final ExitStatus call below
  // returns nullopt.
  WaitUntil([&] { return ExitStatus().has_value(); }, limit);
  // The wrapper writes the settings right after the status.
  WaitUntil([&] { return !SttyAfter().empty(); }, std::chrono::seconds(2));
  return ExitStatus();
}

std::string TmuxTerminal::SttyBefore() { return Trimmed(ReadFile(scratch_ + "/stty.before")); }
std::string TmuxTerminal::SttyAfter() { return Trimmed(ReadFile(scratch_ + "/stty.after")); }

std::string TmuxTerminal::PaneFormat(const std::string& format) {
  return Trimmed(TmuxOut({"display-message", "-p", "-t", "e2e", format}));
}

std::string TmuxTerminal::Command(const std::vector<std::string>& args) { return TmuxOut(args); }

std::string TmuxTerminal::stderr_text() { return ReadFile(scratch_ + "/stderr"); }

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string RowOf(const std::string& screen, int y) {
  std::istringstream in(screen);
  std::string line;
  for (int i = 0; i <= y && std::getline(in, line); ++i) {
  }
  return line;
}

std::string LineWith(const std::string& text, const std::string& part) {
  std::string line;
  for (std::istringstream in(text); std::getline(in, line);) {
    if (Has(line, part)) return line;
  }
  return "";
}

}  // namespace ruvo::testing
