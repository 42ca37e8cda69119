// NodeFilter: the node switches a node query can require or exclude.
#pragma once

#include <cstdint>

namespace qv {

// The values equal those of qv::sd::NodeFilter, so the two convert by cast;
// other values are kept as they come and match no node.
enum class NodeFilter : int32_t {
    Selectable = 1,
    Scalable = 2,
};

}  // namespace qv
