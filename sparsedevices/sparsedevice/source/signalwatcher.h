// The process's stop signals (SIGINT, SIGABRT, SIGTERM): the handler only
// writes the signal's number to a pipe; a watcher thread reads it and acts.
#pragma once

#include <functional>

namespace qv::sd {

// Blocks SIGINT and SIGTERM in the calling thread, and so in every thread it
// starts from then on. Called first thing in main, while no other thread
// exists: a stop signal that comes before the handlers are installed then
// waits for them instead of ending the process.
void HoldStopSignals();

// Installs the handlers, one-shot (a second signal of the same kind gets the
// default action, so a hung process can still be interrupted), and starts the
// watcher thread on the first call; later calls only replace the function.
// Then unblocks what HoldStopSignals blocked in the calling thread, which
// delivers a signal that came meanwhile. onSignal runs on the watcher thread,
// named "Exitable thread", once per signal; the last call's function is the
// one used. False when the pipe or the thread could not be made (logged).
bool WatchStopSignals(std::function<void(int)> onSignal);

}  // namespace qv::sd
