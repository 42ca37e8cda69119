// What the console's commands share: the readers of their arguments and the
// requests for the server device's settings.
#pragma once

#include <cstdint>
#include <string>

#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include <utils/uuid.h>

namespace qv {

namespace sd {
class GetDeviceConfiguration_Reply;
class SetDeviceConfiguration;
}  // namespace sd

class AMessagePipeRequestReply;
class CLIStream;
class ICommandHost;

// Time-out of every console request to the server device.
constexpr int64_t kConsoleRequestTimeoutMs = 15000;

namespace console {

// Argument readers (console thread). Each logs why it failed (label names
// the value) and then leaves its output unchanged. An id that is not
// required reads a missing token, "null" or "NULL" as nil. A vector or
// colour names the component that was missing or not a number. It is held
// to the value rule every request is held to
// (CheckVectorValue, posevalues.h): a component beyond the world extent is
// refused ("Invalid Position, outside the world extent of 100000 m").
bool GetUUIDFromCLIStream(CLIStream& arguments, const std::string& label, bool required, Uuid& id);
bool GetVec3FromCLIStream(CLIStream& arguments, const std::string& label, glm::vec3& value);
bool GetColor3FromCLIStream(CLIStream& arguments, const std::string& label, glm::vec3& value);
bool GetColorFromCLIStream(CLIStream& arguments, const std::string& label, glm::vec4& value);
// Reads one float into value. Empty when it was read; otherwise why not, for
// the reader's message: "is missing", "is not a number: <token>" or "is out
// of range: <token>" (value unchanged).
std::string ReadFloatFault(CLIStream& arguments, float& value);

// Whether text, a name or path the console is to keep or use, is within the
// scene's "MaxClientTextBytes"; logs the refusal (label names the text)
// when it is not. Console thread.
bool AdmitConsoleText(ICommandHost& server, const std::string& text, const char* label);

}  // namespace console

// The console's requests for the server device's settings, over the console
// thread's request client (null: the exchange fails). Failures are logged.
bool SendDeviceConfigurationMessage(const sd::SetDeviceConfiguration& message, AMessagePipeRequestReply* client);
bool SendDeviceConfigurationRequest(sd::GetDeviceConfiguration_Reply& reply, AMessagePipeRequestReply* client);
// A setting that is missing, not boolean or cannot be read reads as false.
bool GetDeviceConfigurationBool(const std::string& name, AMessagePipeRequestReply* client);
bool SetDeviceConfigurationBool(const std::string& name, bool value, AMessagePipeRequestReply* client);
void ToggleDeviceConfigurationBool(const std::string& name, AMessagePipeRequestReply* client);

}  // namespace qv
