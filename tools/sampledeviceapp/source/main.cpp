// sampledeviceapp: runs the sample device application until "quit", a
// signal, the hub's stop or the loss of its heartbeat.
#include <messaging/protobuflogging.h>
#include <sparsedevice/exitstatus.h>

#include "sampledeviceapplication.h"

int main(int argc, char** argv) {
    // Before any thread starts; a stop signal sent meanwhile is delivered
    // once the application can stop on it.
    qv::sd::SparseDeviceApplication::HoldStopSignals();
    qv::InstallProtobufLogHandler();
    sample::SampleDeviceApplication application;
    qv::sd::SparseDeviceApplication::InstallStopSignalHandlers();
    if (!application.ProcessParams(argc, argv)) {
        return qv::sd::kExitStatusRejected;
    }
    return application.Run();
}
