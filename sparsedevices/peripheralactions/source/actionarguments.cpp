// The argument rules of the action factories.
#include "actionarguments.h"

#include <logging/logger.h>
#include <utils/stringutils.h>

namespace qv::sd {

// A record under the factory's own name and file: the checks are shared, the
// records say which factory refused.
#define QV_ACTION_LOG(force, level, ...)                                                              \
    do {                                                                                              \
        if ((force) || ::qv::Logger::GetProcessVerbosity() >= (level)) {                              \
            ::qv::Log((force), "", m_file, __LINE__, m_function, (level), __VA_ARGS__);               \
        }                                                                                             \
    } while (0)

// Not forced, so the record appears only once the process verbosity reaches kLogVerbose; the type
// is logged as its number, 47 for MoveEyeFixation.
void ActionArguments::NotSupported() const {
    QV_ACTION_LOG(false, kLogVerbose, "PeripheralActionType %d not supported in this factory", m_type);
}

// Call this before the checks that take an index: they read with at(), which throws
// std::out_of_range when the argument is absent.
bool ActionArguments::HasCount(size_t count) const {
    if (m_arguments.size() != count) {
        QV_ACTION_LOG(true, kLogError, "Invalid number of arguments for action %d", m_type);
        return false;
    }
    return true;
}

bool ActionArguments::Axis(size_t index, std::string& name) const {
    // The output is overwritten even when the check fails: "X" gives "x" and true, "Up" leaves
    // "up" and returns false. The lower-cased form is what AxisVectorFromName needs, as it turns
    // any other text into a zero vector.
    name = ToLower(m_arguments.at(index));
    if (name != "x" && name != "y" && name != "z") {
        QV_ACTION_LOG(true, kLogError, "Invalid argument %s for action type %d - should be x, y, or z", name.c_str(),
                      m_type);
        return false;
    }
    return true;
}

// Writes side only on a match, so a refused argument leaves the caller's value as it was; what
// only fills in the log text.
bool ActionArguments::Side(size_t index, const char* what, int32_t& side) const {
    const std::string name = ToLower(m_arguments.at(index));
    if (name == "left") {
        side = 0;
        return true;
    }
    if (name == "right") {
        side = 1;
        return true;
    }
    QV_ACTION_LOG(false, kLogError, "Invalid argument %s for %s, should be left or right", name.c_str(), what);
    return false;
}

bool ActionArguments::Hand(size_t index, uint8_t& hand) const {
    // Side writes an int32_t, so a local takes the result and is narrowed once it is known to be 0
    // or 1.
    int32_t side = 0;
    if (!Side(index, "hand", side)) {
        return false;
    }
    hand = static_cast<uint8_t>(side);
    return true;
}

bool ActionArguments::Eye(size_t index, int32_t& eye) const { return Side(index, "eye", eye); }

bool ActionArguments::TouchIndex(size_t index, int32_t& touch) const {
    const std::string& text = m_arguments.at(index);
    // Whole-text comparison without number parsing, so "01" or " 1" is refused.
    if (text != "0" && text != "1") {
        QV_ACTION_LOG(true, kLogError, "Invalid argument %s for action type %d - should be 0 or 1", text.c_str(),
                      m_type);
        return false;
    }
    touch = text == "1" ? 1 : 0;
    return true;
}

#undef QV_ACTION_LOG

}  // namespace qv::sd
