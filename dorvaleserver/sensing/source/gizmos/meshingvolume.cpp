// MeshingVolume: the query volume gizmo of mesh-info requests.
#include <dorvalesensing/gizmos/meshingvolume.h>

#include "queryvolumegizmoimpl.h"

namespace qv {

template class QueryVolumeGizmo<MeshingVolumeTraits>;

}  // namespace qv
