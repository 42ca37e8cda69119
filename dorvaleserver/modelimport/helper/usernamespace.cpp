// The model-import helper's user namespace of its own.
#include "usernamespace.h"

#include <sched.h>
#include <sys/prctl.h>

namespace qv::modelimporthelper {

bool EnterOwnUserNamespace() {
    if (unshare(CLONE_NEWUSER) != 0) {
        return false;
    }
    // The kernel takes the new namespace's capabilities for a gain of
    // privilege and made the process not dumpable.
    prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    return true;
}

}  // namespace qv::modelimporthelper
