// The process's stop signals (SIGINT, SIGABRT, SIGTERM): the handler only
// writes the signal's number to a pipe; a watcher thread reads it and acts.
#pragma once

#include <functional>

namespace qv::sd {

// Installs the handlers, one-shot (a second signal of the same kind gets the
// default action, so a hung process can still be interrupted), and starts the
// watcher thread on the first call. onSignal runs on the watcher thread,
// named "Exitable thread", once per signal; the last call's function is the
// one used. False when the pipe or the thread could not be made (logged).
bool WatchStopSignals(std::function<void(int)> onSignal);

}  // namespace qv::sd
