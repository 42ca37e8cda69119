// The statuses a device application's process ends with.
#pragma once

namespace qv::sd {

// Every device of the manifest started and the application ran, whatever
// stopped it afterwards (a quit, a signal, the hub's stop, a lost heartbeat or
// X server). 1 since the first release: scripts and peers compare with it.
inline constexpr int kExitStatusRan = 1;
// No hub runs (none in the registry, or the one named is not there).
inline constexpr int kExitStatusNoHub = 2;
// A hub runs but the start failed: the hub refused the application or a
// device (a name another application holds), a device or its manifest could
// not be used, or the window could not be made.
inline constexpr int kExitStatusStartFailed = 3;
// The command line or the application's manifest was refused before the hub
// was looked for (main's -1).
inline constexpr int kExitStatusRejected = 255;

}  // namespace qv::sd
