// The process-wide state behind RestoreTerminal(), shared with
// TerminalScreen. Not part of the toolkit's interface.
#pragma once

#include <termios.h>

namespace ruvo::terminal::internal {

// Registers the terminal on `fd` and the settings to put back; installs the
// fatal-signal handlers and the SIGWINCH handler, which writes 'w' to
// `wake_fd`.
void ActivateRestore(int fd, const termios& saved, int wake_fd);
// Unregisters it (after the caller restored the terminal itself) and puts
// the previous signal handlers back.
void DeactivateRestore();

}  // namespace ruvo::terminal::internal
