// Session sections of the gizmos, the PCFs and the observed-geometry cache.
#include <dorvaleserver/sceneutils/loaders/sessionloadcontext.h>

namespace qv::session {

// Not read yet: the sections load nothing and succeed.
bool LoadGizmos(SessionLoadContext&, SessionFilterMask) {
    return true;
}

bool LoadPCFs(SessionLoadContext&) {
    return true;
}

bool LoadObservedGeometryCache(SessionLoadContext&) {
    return true;
}

}  // namespace qv::session
