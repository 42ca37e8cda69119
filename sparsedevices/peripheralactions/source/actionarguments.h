// The argument rules every action factory applies, with their log records
// named after the factory's CreateAction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <peripheralactions/peripheralaction.h>

namespace qv::sd {

// Reads the arguments of one CreateAction call. Every check that fails logs
// its reason once, under the factory's function name and source file, and
// returns false; the caller then returns an empty action.
class ActionArguments {
public:
    // function and file are string literals of the calling factory.
    ActionArguments(const char* function, const char* file, PeripheralActionType type,
                    const std::vector<std::string>& arguments)
        : m_function(function), m_file(file), m_type(static_cast<int32_t>(type)), m_arguments(arguments) {}

    // The type belongs to another factory: a verbose record.
    void NotSupported() const;
    // Exactly count arguments, else "Invalid number of arguments ...".
    bool HasCount(size_t count) const;
    // Argument index lower-cased, when it is "x", "y" or "z".
    bool Axis(size_t index, std::string& name) const;
    // Argument index lower-cased: "left" 0, "right" 1.
    bool Hand(size_t index, uint8_t& hand) const;
    bool Eye(size_t index, int32_t& eye) const;
    // Argument index as given: "0" or "1".
    bool TouchIndex(size_t index, int32_t& touch) const;

private:
    // "left" 0, "right" 1, lower-cased first; logs "... for <what>, should
    // be left or right" otherwise.
    bool Side(size_t index, const char* what, int32_t& side) const;

    const char* m_function;
    const char* m_file;
    int32_t m_type;
    const std::vector<std::string>& m_arguments;
};

}  // namespace qv::sd
