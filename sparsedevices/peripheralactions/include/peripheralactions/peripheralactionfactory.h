// The interface of the four action factories and the axis names they share.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

#include <peripheralactions/peripheralaction.h>

namespace qv::sd {

// "x", "y", "z" give the unit vectors of those axes; any other text (upper
// case included: callers lower-case first) gives (0, 0, 0).
glm::vec3 AxisVectorFromName(const std::string& name);

// Makes actions of the types of one device kind from a type number and text
// arguments. A factory has no state: any thread may call it at any time.
class PeripheralActionFactory {
public:
    virtual ~PeripheralActionFactory() = default;

    // A new action, or empty (the reason logged) for a type of another
    // factory or wrong arguments. Argument names are compared whole after
    // lower-casing; touch indexes ("0", "1") are compared as given.
    virtual std::shared_ptr<PeripheralAction> CreateAction(const PeripheralActionType& type,
                                                           const std::vector<std::string>& arguments) = 0;
};

}  // namespace qv::sd
