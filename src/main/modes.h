// The modes that the entry dispatches to after parsing: `logs`, `scan` and
// the interactive mode. Each returns the process's exit status or ends the
// process itself (a fatal condition of a background task).
//
// Thread safety: call from the main thread, once per run.
#pragma once

#include <chrono>
#include <functional>
#include <ostream>

#include "common/error.h"
#include "flagwise/flagwise.h"

namespace ruvo::entry {

// Prints or (with --clear) clears the stored log lines of the database at
// the root's --dbPath.
int RunLogs(const flagwise::CommandConfig& root, const flagwise::CommandConfig& logs);

// Looks for RestSMS until it is found.
int RunScan();

// Opens the store, starts the phone link's tasks, routes the log to the
// store and the status line, and runs the user interface until the user
// quits.
// When a background service runs on the database, attaches the screen to it
// instead.
int RunInteractive(const flagwise::CommandConfig& root);

// The background service: all the interactive mode does but drawing, until
// SIGTERM or SIGINT; screens attach to it through the control socket.
int RunServe(const flagwise::CommandConfig& root);

}  // namespace ruvo::entry
