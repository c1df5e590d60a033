// Running another program in the terminal, such as the user's editor, and
// waiting for it.
//
// The program is started with posix_spawnp, which searches PATH as execvp
// does; no shell ever sees the arguments. While it runs, this process ignores
// SIGINT and SIGQUIT (a Ctrl-C typed into the program is the program's, not
// ours), as system(3) does; the program itself starts with their default
// actions and an empty signal mask.
//
// Called from the one task that owns the screen; the signal dispositions are
// process-wide, so no other task may change them meanwhile.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace ruvo::terminal {

// Runs argv[0] with `argv` and waits for it to end. With `tty_fd` >= 0 its
// standard input and output are that terminal; otherwise it inherits ours.
// Returns its exit status, or 128 + the signal that ended it. Fails with
// "cannot run NAME: REASON" when it cannot be started.
Result<int> RunAndWait(const std::vector<std::string>& argv, int tty_fd);

}  // namespace ruvo::terminal
