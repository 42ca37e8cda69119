// MeshingVolume: the query volume gizmo of mesh-info requests.
#include <dorvaleserver/sceneutils/gizmos/meshingvolume.h>

#include "queryvolumegizmoimpl.h"

namespace qv {

template class QueryVolumeGizmo<MeshingVolumeTraits>;

}  // namespace qv
