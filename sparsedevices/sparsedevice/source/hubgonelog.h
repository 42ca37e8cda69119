// The error line of a failed exchange with the hub, left out once the hub is
// lost or stopping: the application says that once, and the failures it
// causes then follow from it.
#pragma once

#include <logging/logger.h>

// For the members of SparseDevice (it uses IsHubGone()).
#define LOG_ERROR_UNLESS_HUB_GONE(...) \
    do {                               \
        if (!IsHubGone()) {            \
            LOG_ERROR(__VA_ARGS__);    \
        }                              \
    } while (0)
