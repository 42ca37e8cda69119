// The console's registry: the server's groups, the dispatcher and the help
// screen made from the registered rows.
#include <dorvaleserver/console/consoleregistry.h>

#include "consolesupport.h"

#include <algorithm>
#include <array>

#include <logging/logger.h>
#include <logging/logstream.h>
#include <utils/clistream.h>

#include <dorvaleserver/console/consolearguments.h>

namespace qv {
namespace {

// Holds the table of console commands, runs a typed line against it and builds the help screen
// from the same rows. The shared registry is filled on first use by the register function of each
// group, and Add stops the program when a word is taken twice. Dispatch checks the words of a
// line, finds the command by the first one and hands the rest to its handler. The section rows
// here are picked by the numeric value of ConsoleSection, so they must stand in the order of that
// enum.
constexpr auto kSections = std::to_array<ConsoleSectionInfo>({
    {"***** HELP CONTROLS *****", 24, ConsoleBreak::kNone},
    {"***** DEBUG RENDER CONTROLS *****", 24, ConsoleBreak::kEmptyAndDashes},
    {"***** CAMERA CONTROLS *****", 25, ConsoleBreak::kEmptyAndDashes},
    {"***** ASSET LOADING ******", 25, ConsoleBreak::kEmptyAndDashes},
    {"***** ASSET SAVING ******", 25, ConsoleBreak::kEmptyAndDashes},
    {"***** SCENE INFORMATION *****", 25, ConsoleBreak::kDashesOnly},
    {"***** PRIMITIVE CREATION *****", 25, ConsoleBreak::kEmptyOnly},
    {"***** ASSET UNLOADING AND REMOVAL ******", 25, ConsoleBreak::kEmptyAndDashes},
    {"***** SCENE MANIPULATION *****", 25, ConsoleBreak::kEmptyAndDashes},
});
// Catches a section added without a row, as long as kSceneManipulation stays the last enumerator.
// It compares counts only, so two swapped rows would still compile.
static_assert(kSections.size() == static_cast<size_t>(ConsoleSection::kSceneManipulation) + 1);

ConsoleRegistry BuildServerRegistry() {
    ConsoleRegistry registry;
    // Groups that share a section are called in the order of their rows.
    console::RegisterHelpCommands(registry);
    console::RegisterViewCommands(registry);
    console::RegisterRequestCommands(registry);
    console::RegisterPrintCommands(registry);
    console::RegisterSelectionCommands(registry);
    console::RegisterCreateCommands(registry);
    console::RegisterParentingCommands(registry);
    console::RegisterPropertyCommands(registry);
    return registry;
}

}  // namespace

// Both constructors reduce a handler to one call that takes a ConsoleContext, so Dispatch need not
// know which form it has.
ConsoleHandler::ConsoleHandler(void (*function)(ICommandHost&, CLIStream&))
    : m_call([function](ConsoleContext& context) { function(context.server, context.arguments); }) {}

// The stream is dropped, so extra words after such a command are ignored.
ConsoleHandler::ConsoleHandler(void (*function)(ICommandHost&))
    : m_call([function](ConsoleContext& context) { function(context.server); }) {}

const ConsoleRegistry& ConsoleRegistry::Server() {
    // A function-local static is built once, on the first call, and the language makes that safe
    // across threads. Callers get a const reference, so they cannot add rows later.
    static const ConsoleRegistry registry = BuildServerRegistry();
    return registry;
}

void ConsoleRegistry::Add(ConsoleCommand command) {
    CHECK(!command.word.empty());
    // Aliases and the main word go into one list, so both get the same duplicate test.
    std::vector<std::string_view> words = command.aliases;
    words.push_back(command.word);
    for (size_t i = 0; i < words.size(); ++i) {
        // Looks for a repeat within the new command itself, while Find looks at the rows already
        // added. For the last word the range is empty and the result is false.
        const bool repeated = std::find(words.begin() + i + 1, words.end(), words[i]) != words.end();
        if (repeated || Find(words[i]) != nullptr) {
            // A string_view need not end in a null character, hence the explicit length.
            LOG_FATAL("Console word %.*s registered twice", static_cast<int>(words[i].size()), words[i].data());
        }
    }
    // Added after the tests, so the command cannot collide with itself. Growing the vector may
    // move its rows, which ends the validity of pointers that Find gave out before.
    m_commands.push_back(std::move(command));
}

// Matches whole words and minds case: "Remove-Node" does not find "remove-node". Null means that
// no row has the word.
const ConsoleCommand* ConsoleRegistry::Find(std::string_view word) const {
    for (const ConsoleCommand& command : m_commands) {
        if (command.word == word) {
            return &command;
        }
        for (std::string_view alias : command.aliases) {
            if (alias == word) {
                return &command;
            }
        }
    }
    return nullptr;
}

const ConsoleSectionInfo& ConsoleRegistry::GetSectionInfo(ConsoleSection section) {
    return kSections[static_cast<size_t>(section)];
}

// True means the line was dealt with, which includes a line refused for one of its words; false is
// kept for an unknown command.
bool ConsoleRegistry::Dispatch(ICommandHost& server, AMessagePipeRequestReply* client, const std::string& line) const {
    CLIStream arguments(line);
    // Every word of the line is a text the command may keep (a name) or use
    // (a path): none may pass the bound a client's request is held to.
    for (size_t index = 0; index < arguments.size(); ++index) {
        // Counted from one for the reader: index 0 becomes "word 1 of the line".
        const std::string label = "word " + std::to_string(index + 1) + " of the line";
        if (!console::AdmitConsoleText(server, arguments.tokens[index], label.c_str())) {
            return true;
        }
    }
    std::string word;
    arguments >> word;
    const ConsoleCommand* command = Find(word);
    if (command == nullptr) {
        // The shell's error names the word.
        return false;
    }
    LOG_FORCED(kLogInfo, "Command %s", word.c_str());
    // The command word has already been taken from the stream, so the handler's first read gives
    // its first argument.
    ConsoleContext context{server, client, arguments};
    command->handler(context);
    return true;
}

std::string ConsoleRegistry::GetHelpScreen() const {
    std::string screen;
    console::AppendDashLine(screen);
    screen += "Dorvale Server Input Commands:\n";
    console::AppendDashLine(screen);
    for (size_t index = 0; index < kSections.size(); ++index) {
        const ConsoleSectionInfo& section = kSections[index];
        // kEmptyAndDashes passes this test and the next, giving a blank line and then dashes;
        // kNone passes neither.
        if (section.before == ConsoleBreak::kEmptyAndDashes || section.before == ConsoleBreak::kEmptyOnly) {
            screen += '\n';
        }
        if (section.before == ConsoleBreak::kEmptyAndDashes || section.before == ConsoleBreak::kDashesOnly) {
            console::AppendDashLine(screen);
        }
        screen += section.title;
        screen += '\n';
        for (const ConsoleCommand& command : m_commands) {
            // A command without help text stays off the screen but can still be run. Within a
            // section, rows appear in the order they were registered.
            if (static_cast<size_t>(command.section) != index || command.help.empty()) {
                continue;
            }
            console::AppendRow(screen, command.usage.empty() ? command.word : command.usage, command.help,
                               section.column);
        }
    }
    screen += '\n';
    console::AppendDashLine(screen);
    return screen;
}

void ConsoleRegistry::PrintHelp() const {
    console::PrintScreen(GetHelpScreen());
}

}  // namespace qv
