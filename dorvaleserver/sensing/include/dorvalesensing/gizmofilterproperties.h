// The names of the server device's gizmo filter settings.
#pragma once

#include <string>
#include <vector>

namespace qv {

// The sixteen boolean settings of the server's own device through which a
// client shows and hides gizmos and debug renderings, always in the same
// order. The list does not depend on which gizmos exist or on whether the
// device's configuration defines the keys. A new list on every call.
std::vector<std::string> GetGizmoFilterPropertyNames();

}  // namespace qv
