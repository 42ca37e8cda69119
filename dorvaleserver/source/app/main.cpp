// The DorvaleServer executable: command line, then the server's whole life.
#include <dorvaleserver/app/dorvaleserver.h>

int main(int argc, char** argv) {
    int exitCode;
    {
        qv::DorvaleServer server;
        if (!server.ProcessParams(argc, argv)) {
            exitCode = -1;
        } else {
            exitCode = server.Run() ? 1 : 0;
        }
    }
    return exitCode;
}
