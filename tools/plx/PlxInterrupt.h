// SIGINT and SIGTERM during a command: the first one asks the library to cancel the running
// transfer (the transport notices within about a second, also while nothing arrives), the
// command ends as a failure and plx exits 130 (SIGINT) or 143 (SIGTERM). A second SIGINT ends
// plx at once with 130.
#pragma once

#include <string>
#include <vector>

namespace plx {

// Installs the signal handlers and the library's cancel hook. Call once, before any transfer.
void installInterruptHandling();
// The signal that asked to stop (SIGINT or SIGTERM), 0 when none came.
int interruptSignal();
// The exit status for an interrupted run (128 + the signal), or status itself when none came.
int exitStatusAfterInterrupt(int status);

// One-line hints for the common causes behind the messages of a failure (an untrusted
// certificate, a URL without the action path); empty when none applies.
std::vector<std::string> failureHints(const std::vector<std::string>& messages);

} // namespace plx
