// The hold of the start at a named step, released through files.
#include "starthold.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <logging/logger.h>
#include <utils/testpoint.h>

namespace qv::sd {

namespace {

// How often the held thread looks for the release.
constexpr auto kReleasePoll = std::chrono::milliseconds(5);

// Set once by InstallStartHold on the main thread before any thread that
// reaches a step of the start exists; read by the handler.
struct HoldSettings {
    std::string step;
    std::string folder;
    bool (*givesWay)() = nullptr;
    std::atomic<bool> used{false};
};

HoldSettings& Settings() {
    static HoldSettings settings;
    return settings;
}

bool FileExists(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0;
}

void HoldAtStep(const char* name, const void* /*subject*/) {
    HoldSettings& settings = Settings();
    if (settings.step != name || settings.used.exchange(true)) {
        return;
    }
    LOG_INFO("Holding the start at %s", name);
    std::ofstream(settings.folder + "/held") << name << "\n";
    const std::string release = settings.folder + "/release";
    while (!FileExists(release) && !(settings.givesWay != nullptr && settings.givesWay())) {
        std::this_thread::sleep_for(kReleasePoll);
    }
    LOG_INFO("Released the start at %s", name);
}

}  // namespace

void InstallStartHold(bool (*givesWay)()) {
    const char* step = std::getenv("QV_TEST_HOLD_START_AT");
    const char* folder = std::getenv("QV_TEST_HOLD_DIR");
    if (step == nullptr || *step == '\0' || folder == nullptr || *folder == '\0') {
        return;
    }
    HoldSettings& settings = Settings();
    settings.step = step;
    settings.folder = folder;
    settings.givesWay = givesWay;
    settings.used = false;
    SetTestPointHandler(&HoldAtStep);
}

}  // namespace qv::sd
