// Giving the terminal back on every way out of the process.
//
// While a TerminalScreen is active, the process-wide RestoreTerminal() puts
// the terminal back as it was before Init(): normal screen, visible cursor,
// default colours, the saved termios settings. It is async-signal-safe (only
// write(2) and tcsetattr(3) on saved state) and idempotent, so it may be
// called from a signal handler, from an exit path (atexit, before
// std::exit(2)), and more than once; when no screen is active it does
// nothing.
//
// TerminalScreen::Init() installs handlers for SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGABRT, SIGQUIT, SIGHUP and SIGTERM that call RestoreTerminal()
// and then hand the signal on to whatever handler was installed before
// (or to the default action, which ends the process). Code that installs its
// own handler for one of these signals after Init(), or that ends the
// process with std::exit/_exit while the screen is up (the exit-status-2
// failures), must call RestoreTerminal() first.
#pragma once

namespace ruvo::terminal {

void RestoreTerminal() noexcept;

}  // namespace ruvo::terminal
