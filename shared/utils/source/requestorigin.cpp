// RequestOrigin: the calling thread's origin.
#include <utils/requestorigin.h>

#include <utility>

namespace qv {

namespace {

thread_local std::string t_origin;

}  // namespace

const std::string& RequestOrigin::Current() {
    return t_origin;
}

RequestOrigin::Scope::Scope(std::string origin) : m_previous(std::exchange(t_origin, std::move(origin))) {}

RequestOrigin::Scope::~Scope() {
    t_origin = std::move(m_previous);
}

}  // namespace qv
