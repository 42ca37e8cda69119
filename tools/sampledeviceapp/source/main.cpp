// sampledeviceapp: runs the sample device application until "quit", a
// signal, the hub's stop or the loss of its heartbeat.
#include <messaging/protobuflogging.h>

#include "sampledeviceapplication.h"

int main(int argc, char** argv) {
    qv::InstallProtobufLogHandler();
    sample::SampleDeviceApplication application;
    if (!application.ProcessParams(argc, argv)) {
        return -1;
    }
    return application.Run() ? 1 : 0;
}
