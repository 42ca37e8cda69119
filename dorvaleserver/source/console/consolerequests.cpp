// The console's requests to the server device: loading and saving rooms,
// models and sessions, clearing the scene; and the cleaning of unused
// resources.
#include <dorvaleserver/console/consoleregistry.h>

#include "consolesupport.h"

#include "dorvale.pb.h"
#include "hvx.pb.h"

#include <logging/logger.h>
#include <messaging/messageutils.h>
#include <utils/clistream.h>

#include <dorvaleserver/host/commandhost.h>
#include <dorvaleserver/console/consolearguments.h>
#include <dorvalescene/core/scene.h>

namespace qv {
namespace {

// ---- Requests to the server device ----------------------------------------------

// The texts of one path request.
struct PathRequestTexts {
    // Used as a printf format with the path as its one argument, so it must hold exactly one %s.
    // The same goes for errorReply, which gets the device's error text, while missing and
    // exchangeFailed are printed through "%s" and may hold any characters.
    const char* logged;          // before sending, with the path
    const char* missing;         // no path token
    const char* exchangeFailed;  // no usable answer
    const char* errorReply;      // the request's Error, with its text
    // Whether the device said why already when it answers with the
    // request's Error (the loaders say every refusal, naming the file): the
    // console then repeats it in the detailed log only.
    bool errorSaid = false;
};

// Reads the path, sends request (its path set) and reports the answer.
template <typename Request>
void SendPathRequest(ConsoleContext& context, Request request, const PathRequestTexts& texts) {
    std::string path;
    context.arguments >> path;
    // Checked before anything is sent, so a command without its path never reaches the device.
    if (context.arguments.failState != CLIStream::kGood) {
        LOG_FORCED(kLogError, "%s", texts.missing);
        return;
    }
    LOG_FORCED(kLogInfo, texts.logged, path.c_str());
    // request is this function's own copy, already carrying what the caller put in it, such as a
    // session's filter; only the path is added here.
    request.set_path(path);
    typename Request::Reply reply;
    typename Request::Error error;
    // The device may refuse with the framework's error: an answer too, not a
    // failure to send.
    hvx::Error refused;
    // ReceiveOneOf runs only when Send succeeded, and either failure ends in the same
    // exchangeFailed text. Both calls get the full timeout, so the console can wait for about two
    // of them.
    if (!MessageUtils::Send(context.client, request, kConsoleRequestTimeoutMs) ||
        !MessageUtils::ReceiveOneOf(context.client, reply, error, refused, kConsoleRequestTimeoutMs)) {
        LOG_ERROR("%s", texts.exchangeFailed);
        return;
    }
    // The answers are told apart by which message has its text set, the request's own Error before
    // the framework's. When neither has, nothing more is printed: the reply itself is not read.
    if (error.has_error_message() && texts.errorSaid) {
        LOG_VERBOSE(texts.errorReply, error.error_message().c_str());
    } else if (error.has_error_message()) {
        LOG_FORCED(kLogError, texts.errorReply, error.error_message().c_str());
    } else if (refused.has_error()) {
        // errorSaid speaks only for the request's own Error, so a framework refusal is logged as
        // an error whatever that flag holds.
        LOG_FORCED(kLogError, texts.errorReply, refused.error().c_str());
    }
}

// The session requests carry one filter: everything.
template <typename Request>
Request SessionRequest() {
    // Works for a request type that has add_filters. The result is passed on by value, and
    // SendPathRequest then sets the path on its copy.
    Request request;
    request.add_filters(sd::SessionFilter_All);
    return request;
}

// The braces fill PathRequestTexts by position, so the texts must keep the order of its fields;
// the closing true is errorSaid. Typing load-model a/b logs "Mesh Path a/b", then sends a
// LoadModel with that path.
void LoadModel(ConsoleContext& context) {
    SendPathRequest(context, sd::LoadModel(),
                    {"Mesh Path %s", "Model path required",
                     "Failed to send load model command to DorvaleServerSparseDevice", "Error on load model command %s",
                     true});
}

void LoadSession(ConsoleContext& context) {
    SendPathRequest(context, SessionRequest<sd::LoadSession>(),
                    {"Session Path %s", "Session path required",
                     "Failed to send load session command to DorvaleServerSparseDevice",
                     "Error on load session command %s", true});
}

void SaveSession(ConsoleContext& context) {
    // No trailing true here, so errorSaid keeps its default of false and a refused save is logged
    // by the console as an error.
    SendPathRequest(context, SessionRequest<sd::SaveSession>(),
                    {"Session Path %s", "Session path required",
                     "Failed to send save session command to DorvaleServerSparseDevice",
                     "Error on save session command %s"});
}

void LoadRoom(ConsoleContext& context) {
    SendPathRequest(context, sd::LoadRoom(),
                    {"Room Path %s", "Room path required", "Failed to send load room command to DorvaleServerSparseDevice",
                     "Error on load room command %s", true});
}

void AddRoom(ConsoleContext& context) {
    SendPathRequest(context, sd::AddRoom(),
                    {"Room Path %s", "Room path required", "Failed to send add room command to DorvaleServerSparseDevice",
                     "Error on add room command %s", true});
}

void ClearScene(ConsoleContext& context) {
    sd::ClearScene::Reply reply;
    hvx::Error refused;
    // There is no path to read and no Error type of the request's own to receive, so this does not
    // go through SendPathRequest: the answer is either the reply or the framework's error.
    if (!MessageUtils::Send(context.client, sd::ClearScene(), kConsoleRequestTimeoutMs) ||
        !MessageUtils::ReceiveOneOf(context.client, reply, refused, kConsoleRequestTimeoutMs)) {
        LOG_ERROR("Failed to send clear scene command to DorvaleServerSparseDevice");
    } else if (refused.has_error()) {
        LOG_FORCED(kLogError, "Error on clear scene command %s", refused.error().c_str());
    }
}

}  // namespace

void console::RegisterRequestCommands(ConsoleRegistry& registry) {
    // A view of a string literal, which lives as long as the program, so the help lines that use
    // it stay valid after this function returns.
    constexpr std::string_view kRoomSource = "RoomInfo.json file from an uncompressed folder";
    registry.Add({.section = ConsoleSection::kAssetLoading,
                  .word = "load-session",
                  .usage = "load-session <session path>",
                  .help = {"loads a session file", "load-session will clear the scene prior to loading"},
                  .handler = LoadSession});
    registry.Add({.section = ConsoleSection::kAssetLoading,
                  .word = "load-model",
                  .usage = "load-model <model path>",
                  .help = {"loads a model file into the scene"},
                  .handler = LoadModel});
    registry.Add({.section = ConsoleSection::kAssetLoading,
                  .word = "load-room",
                  .usage = "load-room <room path>",
                  .help = {"loads a room from a room archive or from the", kRoomSource,
                           "load-room will clear the scene prior to loading"},
                  .handler = LoadRoom});
    registry.Add({.section = ConsoleSection::kAssetLoading,
                  .word = "add-room",
                  .usage = "add-room <room path>",
                  .help = {"adds a room from a room archive or from the", kRoomSource,
                           "add-room will not clear the scene prior to loading"},
                  .handler = AddRoom});
    // The command takes no arguments, so no usage is given; members left out of the braces keep
    // their defaults.
    registry.Add({.section = ConsoleSection::kAssetLoading,
                  .word = "clear-scene",
                  .help = {"removes every room, model and node from the scene"},
                  .handler = ClearScene});
    // Unlike its neighbours this one sends no request: it calls the server's scene directly and
    // leaves the client unused.
    registry.Add({.section = ConsoleSection::kAssetLoading,
                  .word = "clean-resources",
                  .help = {"releases resources nothing uses any more"},
                  .handler = [](ConsoleContext& c) { c.server.GetScene().CleanResources(false, false); }});
    registry.Add({.section = ConsoleSection::kAssetSaving,
                  .word = "save-session",
                  .usage = "save-session <session path>",
                  .help = {"saves the scene as a session file"},
                  .handler = SaveSession});
}

}  // namespace qv
