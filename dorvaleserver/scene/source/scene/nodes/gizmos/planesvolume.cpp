// PlanesVolume: the query volume gizmo of planes queries.
#include <dorvaleserver/scene/nodes/gizmos/planesvolume.h>

#include "queryvolumegizmoimpl.h"

namespace qv {

template class QueryVolumeGizmo<PlanesVolumeTraits>;

}  // namespace qv
