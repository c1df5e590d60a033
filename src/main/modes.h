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

// How often scan tries at most: a browse lasts this long, and an attempt
// that fails sooner (no interface to browse on) waits out the rest, so a
// machine without a network does not spin.
inline constexpr std::chrono::seconds kScanPeriod{5};

// The loop of scan: prints "Press ^c to exit", then calls `discover` until it
// succeeds, printing each failure's text on a line of its own and pausing
// with `sleep` so that attempts start at least `period` apart. Returns 0.
int ScanLoop(const std::function<Status()>& discover, std::ostream& out,
             std::chrono::steady_clock::duration period,
             const std::function<void(std::chrono::steady_clock::duration)>& sleep);

// Opens the store, starts the phone link's tasks, routes the log to the
// store and the status line, and runs the user interface until the user
// quits.
int RunInteractive(const flagwise::CommandConfig& root);

}  // namespace ruvo::entry
