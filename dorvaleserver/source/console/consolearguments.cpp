// The console's shared parts: the argument readers, the look-ups of scene
// objects by id and the requests for the server device's settings.
#include <dorvaleserver/console/consolearguments.h>

#include "consolesupport.h"

#include "configurationsettings.pb.h"
#include "sparsedevicerequests.pb.h"

#include <logging/logger.h>
#include <messaging/messageutils.h>
#include <utils/clistream.h>
#include <utils/posevalues.h>

#include <dorvaleserver/host/commandhost.h>
#include <dorvalescene/core/nodebase.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/resources/material.h>
#include <dorvalescene/resources/resourcemanager.h>

namespace qv {
namespace {

// Reads count floats into values; at the first one missing or not a number
// returns why, naming it by names[i] ("Y is missing", "G is not a number:
// abc"); empty when all were read.
std::string ReadFloats(CLIStream& arguments, float* values, const char* const* names, int count) {
    // Turns console tokens into checked values and scene objects, and exchanges settings with the
    // server device. The readers take tokens from the stream in order, log what is wrong and
    // return false, or null for the look-ups, so a command can simply stop. The vector and color
    // readers share ReadFloats for the tokens and AdmitVector for the value rule. The settings
    // functions build on one send and one get request, which both treat a failed exchange and an
    // error in the answer as failure.
    for (int i = 0; i < count; ++i) {
        std::string reason = console::ReadFloatFault(arguments, values[i]);
        // Later entries of values stay unset after a fault, so callers must not use the array
        // unless the returned text is empty. For the input "1 abc" with the names X, Y and Z the
        // result is "Y is not a number: abc".
        if (!reason.empty()) {
            return std::string(names[i]) + " " + reason;
        }
    }
    return "";
}

constexpr const char* kXYZ[] = {"X", "Y", "Z"};
constexpr const char* kRGBA[] = {"R", "G", "B", "A"};

// The console's form of the value rule; logs "Invalid <label>, <reason>".
bool AdmitVector(const glm::vec3& value, const std::string& label) {
    const PoseValueFault fault = CheckVectorValue(value);
    if (fault != PoseValueFault::kNone) {
        LOG_FORCED(kLogError, "Invalid %s, %s", label.c_str(), DescribePoseValueFault(fault));
        return false;
    }
    return true;
}

}  // namespace

// ---- Argument readers ---------------------------------------------------------------

std::string console::ReadFloatFault(CLIStream& arguments, float& value) {
    // Read into a local first, so that value keeps its old content on failure.
    float read = 0.0f;
    arguments >> read;
    switch (arguments.failState) {
        case CLIStream::kGood:
            value = read;
            return "";
        case CLIStream::kEndOfTokens:
            return "is missing";
        default: {
            // The state has to be saved before clear() resets it, because the wording below
            // depends on it.
            const bool range = arguments.failState == CLIStream::kOutOfRange;
            // The failed token is read again as text, to name it.
            arguments.clear();
            std::string token;
            arguments >> token;
            return std::string(range ? "is out of range: " : "is not a number: ") + token;
        }
    }
}

bool console::GetUUIDFromCLIStream(CLIStream& arguments, const std::string& label, bool required, Uuid& id) {
    std::string token;
    arguments >> token;
    // With required set, a missing token and a malformed id get different messages, so the user
    // can tell which it was.
    if (arguments.failState != CLIStream::kGood && required) {
        LOG_FORCED(kLogError, "%s id required", label.c_str());
        return false;
    }
    if (!Uuid::FromString(token, id)) {
        LOG_FORCED(kLogError, "%s id has invalid format", label.c_str());
        return false;
    }
    return true;
}

// Completeness is checked before the value rule: "1 2" ends with "Z is missing" and AdmitVector
// does not run. The caller's vector is written only after both checks pass, so a bad line leaves
// it as it was.
bool console::GetVec3FromCLIStream(CLIStream& arguments, const std::string& label, glm::vec3& value) {
    float read[3];
    if (const std::string fault = ReadFloats(arguments, read, kXYZ, 3); !fault.empty()) {
        LOG_FORCED(kLogError, "%s X, Y and Z values are required, %s", label.c_str(), fault.c_str());
        return false;
    }
    if (!AdmitVector(glm::vec3(read[0], read[1], read[2]), label)) {
        return false;
    }
    value = glm::vec3(read[0], read[1], read[2]);
    return true;
}

// Works like GetVec3FromCLIStream, but names the faults by R, G and B; the count of 3 leaves the
// fourth name unused. The color goes through the same rule as a vector, and no color range is
// added here.
bool console::GetColor3FromCLIStream(CLIStream& arguments, const std::string& label, glm::vec3& value) {
    float read[3];
    if (const std::string fault = ReadFloats(arguments, read, kRGBA, 3); !fault.empty()) {
        LOG_FORCED(kLogError, "%s R, G, and B values are required, %s", label.c_str(), fault.c_str());
        return false;
    }
    if (!AdmitVector(glm::vec3(read[0], read[1], read[2]), label)) {
        return false;
    }
    value = glm::vec3(read[0], read[1], read[2]);
    return true;
}

bool console::GetColorFromCLIStream(CLIStream& arguments, const std::string& label, glm::vec4& value) {
    float read[4];
    if (const std::string fault = ReadFloats(arguments, read, kRGBA, 4); !fault.empty()) {
        LOG_FORCED(kLogError, "%s R, G, B and A values are required, %s", label.c_str(), fault.c_str());
        return false;
    }
    // AdmitVector takes three components, so alpha is checked by a second call with zeros beside
    // it. For "1 0 0 0.5" the calls see (1, 0, 0) and then (0.5, 0, 0). When the first call fails
    // the second is skipped, so one message is logged.
    if (!AdmitVector(glm::vec3(read[0], read[1], read[2]), label) ||
        !AdmitVector(glm::vec3(read[3], 0.0f, 0.0f), label)) {
        return false;
    }
    value = glm::vec4(read[0], read[1], read[2], read[3]);
    return true;
}

bool console::AdmitConsoleText(ICommandHost& server, const std::string& text, const char* label) {
    const InputLimits& limits = server.GetScene().GetInputLimits();
    const int64_t maxBytes = limits.GetMaxClientTextBytes();
    // The limit is inclusive and counts bytes, not characters: with a limit of 1024, a text of
    // 1024 bytes passes and one of 1025 is refused. The size is cast to signed because an unsigned
    // comparison would turn a negative limit into a huge one.
    if (static_cast<int64_t>(text.size()) <= maxBytes) {
        return true;
    }
    LOG_FORCED(kLogError, "Invalid %s, a text of %zu bytes, more than %s (%lld)", label, text.size(),
               InputLimits::kMaxClientTextBytesKey, static_cast<long long>(maxBytes));
    return false;
}

// ---- Look-ups -----------------------------------------------------------------------

std::shared_ptr<NodeBase> console::ReadNode(ICommandHost& server, CLIStream& arguments) {
    Uuid id;
    if (!GetUUIDFromCLIStream(arguments, "Node", true, id)) {
        return nullptr;
    }
    // The lock gives the caller shared ownership, so the node stays alive while the command uses
    // it. An id without a living node gives null, which is logged here, so callers need only stop.
    std::shared_ptr<NodeBase> node = server.GetScene().GetNode(id).lock();
    if (!node) {
        LOG_FORCED(kLogError, "Node with ID %s does not exist in the scene", id.ToString().c_str());
    }
    return node;
}

std::shared_ptr<Material> console::ReadMaterial(ICommandHost& server, CLIStream& arguments) {
    Uuid id;
    if (!GetUUIDFromCLIStream(arguments, "Material", true, id)) {
        return nullptr;
    }
    std::shared_ptr<ResourceManager> resources = server.GetScene().GetResourceManager();
    // A missing resource manager is treated like an unknown id and gets the same message.
    std::shared_ptr<Material> material = resources ? resources->GetMaterialByID(id) : nullptr;
    if (!material) {
        LOG_FORCED(kLogError, "Material with ID %s does not exist in the scene", id.ToString().c_str());
    }
    return material;
}

// ---- Device configuration --------------------------------------------------------------

bool SendDeviceConfigurationMessage(const sd::SetDeviceConfiguration& message, AMessagePipeRequestReply* client) {
    sd::SetDeviceConfiguration::Reply reply;
    sd::SetDeviceConfiguration::Error error;
    // A failed exchange and a refusal by the device are separate cases: the first returns here,
    // while the second arrives as a completed exchange with an error set and is checked below.
    if (!MessageUtils::SendReceive(client, message, reply, error, kConsoleRequestTimeoutMs)) {
        LOG_ERROR("Failed to send set device configuration command to DorvaleServerSparseDevice");
        return false;
    }
    if (error.has_error()) {
        LOG_FORCED(kLogError, "Error on set device configuration command %s", error.error().c_str());
        return false;
    }
    return true;
}

// The reply is meant for use only when this returns true; an exchange that carries an error
// returns false as well.
bool SendDeviceConfigurationRequest(sd::GetDeviceConfiguration::Reply& reply, AMessagePipeRequestReply* client) {
    sd::GetDeviceConfiguration::Error error;
    if (!MessageUtils::SendReceive(client, sd::GetDeviceConfiguration(), reply, error, kConsoleRequestTimeoutMs)) {
        LOG_ERROR("Failed to send get device configuration command to DorvaleServerSparseDevice");
        return false;
    }
    if (error.has_error()) {
        LOG_FORCED(kLogError, "Error on get device configuration command %s", error.error().c_str());
        return false;
    }
    return true;
}

// False covers several cases: the request failed, no setting has this name, its value is not a
// bool, or it is a bool and false. A caller that must tell them apart has to use
// SendDeviceConfigurationRequest itself.
bool GetDeviceConfigurationBool(const std::string& name, AMessagePipeRequestReply* client) {
    sd::GetDeviceConfiguration::Reply reply;
    if (!SendDeviceConfigurationRequest(reply, client)) {
        return false;
    }
    for (const cfg::ConfigurationSetting& setting : reply.settings()) {
        // The first setting of that name decides, and later ones are not looked at.
        if (setting.name() == name) {
            return setting.value().value_case() == cfg::Variant::kBoolValue && setting.value().bool_value();
        }
    }
    return false;
}

// Appends without searching for the name, so several settings can be gathered in one message and
// sent together. Adding a name twice puts it in the message twice.
void console::AddBoolSetting(sd::SetDeviceConfiguration& message, const std::string& name, bool value) {
    cfg::ConfigurationSetting* setting = message.add_settings();
    setting->set_name(name);
    setting->mutable_value()->set_bool_value(value);
}

bool SetDeviceConfigurationBool(const std::string& name, bool value, AMessagePipeRequestReply* client) {
    sd::SetDeviceConfiguration message;
    console::AddBoolSetting(message, name, value);
    return SendDeviceConfigurationMessage(message, client);
}

void ToggleDeviceConfigurationBool(const std::string& name, AMessagePipeRequestReply* client) {
    // A setting that reads true is sent as false. One that is not in the device's reply reads as
    // false and is therefore sent as true.
    SetDeviceConfigurationBool(name, !GetDeviceConfigurationBool(name, client), client);
}

}  // namespace qv
