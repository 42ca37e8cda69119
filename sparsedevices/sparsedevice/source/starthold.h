// A test's hold of a device application's start at one of its named steps,
// across processes: the test names the step and a folder in the
// environment, and releases the hold through that folder.
#pragma once

namespace qv::sd {

// When QV_TEST_HOLD_START_AT names a step of the start (a test point of the
// start, "start.registered" say) and QV_TEST_HOLD_DIR a folder, the first
// thread that reaches that step writes the file "held" into the folder and
// waits there until the file "release" appears in it or givesWay returns
// true (a stop was requested), looking every few milliseconds. Nothing
// otherwise; test points the process set up itself are left alone. Main
// thread, before the start; givesWay is called on the held thread.
void InstallStartHold(bool (*givesWay)());

}  // namespace qv::sd
