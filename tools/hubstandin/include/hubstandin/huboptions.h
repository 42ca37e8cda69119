// Settings of the stand-in hub and the starting values of its test hooks.
#pragma once

#include <cstdint>
#include <string>

namespace standin {

// How the hub answers qv.hvx.RegisterDeviceApplication.
enum class ApplicationRefusal : int32_t {
    kNone = 0,    // registers the application; ids count up from 1
    kError = 1,   // answers qv.hvx.RegisterDeviceApplication.Error
    kZeroId = 2,  // answers a Reply with application id 0
    kOther = 3,   // answers a well-formed message of another type, as no hub does
};

// The request port the hub takes unless told otherwise.
constexpr int kDefaultPort = 17975;

struct HubOptions {
    // The registry entry's name and the heartbeat's text; in-process hubs also
    // name their inproc:// endpoints after it. Not empty; no tab, line feed
    // or NUL (the registry is a tab-separated text).
    std::string name = "hvx-standin";
    // false: a separate hub on TCP, every endpoint on 127.0.0.1. true: every
    // endpoint is LOOPBACK (inproc://) in the transport's ZeroMQ context, so
    // only this process reaches it.
    bool inProcess = false;
    // TCP only: the request port; 0 picks a free one. When the port is taken
    // the hub binds a free one and says so (the registry names the real one).
    int port = kDefaultPort;

    // Publish qv.hvx.ServerHeartbeat (--no-heartbeat clears it).
    bool heartbeat = true;
    // Period of the heartbeat and of the hub's hello (qv.hvx.HelloEvent on the
    // event and broadcast publishers, which tells a subscriber that its
    // subscription is live).
    int heartbeatIntervalMs = 1000;
    // After announcing its stop the hub keeps answering this long, or until no
    // application and no device is registered any more.
    int stopGraceMs = 2000;

    // Write the hub's line into the server registry while it runs.
    bool registerServer = true;
    // Empty: the process-wide registry; otherwise a registry of that name.
    std::string registryName;
    // Wait for the registry's mutex, in milliseconds.
    uint64_t registryTimeoutMs = 5000;

    // A JSON file of channel descriptions that GetChannelInfos lists beside
    // every channel a device registered; empty: none.
    std::string channelFile;
    // The answer to GetDataPath; empty: this installation's data directory.
    std::string dataPath;
    // Field 2 of RegisterSparseDevice.Reply until EnableAutomaticStatsCollection
    // changes it.
    bool automaticStats = true;

    // Keep every request for StandInHub::GetRecordedRequests.
    bool recordRequests = true;
    // Append one line per request to this file: type name, tab, route, tab,
    // the payload in lower-case hex, line feed. Empty: no file.
    std::string recordFile;

    // Starting values of the test hooks (see StandInHub).
    bool heartbeatPaused = false;
    ApplicationRefusal applicationRefusal = ApplicationRefusal::kNone;
    bool refuseStats = false;
};

}  // namespace standin
