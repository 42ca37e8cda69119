// PlanesVolume: the query volume gizmo of planes queries.
#include <dorvalesensing/gizmos/planesvolume.h>

#include "queryvolumegizmoimpl.h"

namespace qv {

template class QueryVolumeGizmo<PlanesVolumeTraits>;

}  // namespace qv
