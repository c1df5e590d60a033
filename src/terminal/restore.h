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
// TerminalScreen::Init() installs handlers that hand each signal on to the
// handler installed before them (or to the default action):
//   - SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT: the terminal is restored
//     first, always;
//   - SIGINT, SIGTERM, SIGHUP, SIGQUIT: restored first when the action
//     before was the default one (the process ends); when the program had
//     its own handler (for example one that withdraws a network
//     advertisement), only that handler runs and the screen stays.
// Fini() puts the previous handlers back. Code that installs its own
// handler for one of these signals after Init() and then ends the process,
// or that ends the process with std::exit/_exit while the screen is up (the
// exit-status-2 failures), must call RestoreTerminal() first.
#pragma once

namespace ruvo::terminal {

void RestoreTerminal() noexcept;

}  // namespace ruvo::terminal
