// What the handlers of the server's commands share: the trace record each
// begins with, and the test of client values before they reach the scene.
#pragma once

#include <logging/logger.h>
#include <utils/mathutils.h>

// One record at trace level whose text is the handler's qualified name
// ("DorvaleServerCommandHandler::OnGetNodes").
#define QV_TRACE_COMMAND() LOG_TRACE("DorvaleServerCommandHandler::%s", __func__)

