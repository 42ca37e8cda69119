// Resource: identity and the default (empty) graphics initialisation.
#include <dorvalescene/resources/resource.h>

namespace qv {

Resource::Resource() : m_id(Uuid::Generate()) {}

Resource::Resource(const std::string& name) : m_id(Uuid::Generate()), m_name(name) {}

Resource::~Resource() = default;

bool Resource::InitGfx() {
    return true;
}

}  // namespace qv
