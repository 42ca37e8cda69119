// What the actions of several device kinds share.
#pragma once

#include <string>

namespace qv::sd {

class PeripheralActionContext;

// The float setting name of the context's configuration: a float or an
// integer converted, else defaultValue (GetVariantFloat's warning names the
// setting). defaultValue without a word when the context has no
// configuration.
float ReadSettingFloat(const PeripheralActionContext& context, const std::string& name, float defaultValue);

}  // namespace qv::sd
