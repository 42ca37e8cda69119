// MediaRecord: clearing.
#include <dorvaleserver/sceneutils/mediarecord.h>

#include <logging/logger.h>

namespace qv {

// Logs a verbose message when the record is cleared, which its destruction also triggers.
MediaRecord::MediaRecord() = default;

MediaRecord::~MediaRecord() {
    ClearMediaRecord();
}

void MediaRecord::ClearMediaRecord() {
    LOG_VERBOSE("Clearing Media Record");
}

}  // namespace qv
