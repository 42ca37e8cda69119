// The statistics every sparse device keeps.
#pragma once

#include <utils/statscollector.h>

namespace qv::sd {

// Update passes that got past the rate wait.
inline const StatKey kStatUpdateCalls("SparseDevice_UpdateCalls");
// Timers, in nanoseconds: the rate wait, the rest of a pass, and its parts.
inline const StatKey kStatUpdateSleepTime("SparseDevice_UpdateSleepTime");
inline const StatKey kStatUpdateTime("SparseDevice_UpdateTime");
inline const StatKey kStatUpdateWorkTime("SparseDevice_UpdateWorkTime");
inline const StatKey kStatAutoReinit("SparseDevice_AutoReinit");
inline const StatKey kStatUpdateProducers("SparseDevice_UpdateProducers");
inline const StatKey kStatDistributeEvents("SparseDevice_DistributeEvents");
inline const StatKey kStatProcessMessages("SparseDevice_ProcessMessages");
inline const StatKey kStatProcessEvents("SparseDevice_ProcessEvents");
inline const StatKey kStatSendHelloEvents("SparseDevice_SendHelloEvents");
inline const StatKey kStatSendStatsUpdate("SparseDevice_SendStatsUpdate");
inline const StatKey kStatOnUpdateTime("SparseDevice_OnUpdateTime");

}  // namespace qv::sd
