// The model-import helper's privileges dropped (libcap-ng).
#include "privileges.h"

#include <cap-ng.h>
#include <linux/capability.h>
#include <sys/prctl.h>

#include <cerrno>
#include <cstring>

namespace qv::modelimporthelper {

bool DropPrivileges(std::string& error) {
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        error = std::string("no new privileges could not be set: ") + std::strerror(errno);
        return false;
    }
    if (capng_get_caps_process() != 0) {
        error = "the capabilities it holds could not be read";
        return false;
    }
    // The bounding set changes only with CAP_SETPCAP in effect, and is
    // dropped before the capabilities that allow it.
    const bool dropBounds = capng_have_capability(CAPNG_EFFECTIVE, CAP_SETPCAP) != 0;
    const capng_select_t dropped =
        dropBounds ? CAPNG_SELECT_ALL : static_cast<capng_select_t>(CAPNG_SELECT_CAPS | CAPNG_SELECT_AMBIENT);
    capng_clear(CAPNG_SELECT_ALL);
    if (capng_apply(dropped) != 0) {
        error = "its capabilities could not be dropped";
        return false;
    }
    // What the kernel holds now, not what the library was told.
    if (capng_get_caps_process() != 0 || capng_have_capabilities(CAPNG_SELECT_CAPS) != CAPNG_NONE ||
        capng_have_capabilities(CAPNG_SELECT_AMBIENT) != CAPNG_NONE ||
        (dropBounds && capng_have_capabilities(CAPNG_SELECT_BOUNDS) != CAPNG_NONE)) {
        error = "a capability was left after they were dropped";
        return false;
    }
    return true;
}

}  // namespace qv::modelimporthelper
