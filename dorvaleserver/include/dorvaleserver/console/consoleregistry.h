// The server's console commands: each command group registers its words
// (with their aliases, help rows and handlers) here; the dispatcher and the
// help screen are made from what is registered.
#pragma once

#include <concepts>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

class AMessagePipeRequestReply;
class CLIStream;
class ICommandHost;

// What one command line works with. client is the console thread's request
// client of the server device; it may be null (requests then fail as
// exchanges). arguments stands after the command word.
struct ConsoleContext {
    ICommandHost& server;
    AMessagePipeRequestReply* client;
    CLIStream& arguments;
};

// A command's action: a function of the context, or one of the server (and
// the arguments).
class ConsoleHandler {
public:
    ConsoleHandler(void (*function)(ICommandHost&, CLIStream&));
    ConsoleHandler(void (*function)(ICommandHost&));
    template <typename Callable>
        requires std::invocable<Callable&, ConsoleContext&>
    ConsoleHandler(Callable callable) : m_call(std::move(callable)) {}

    void operator()(ConsoleContext& context) const { m_call(context); }

private:
    std::function<void(ConsoleContext&)> m_call;
};

// The sections of the help screen, in the order they stand on it.
enum class ConsoleSection {
    kHelp,
    kDebugRender,
    kCamera,
    kAssetLoading,
    kAssetSaving,
    kSceneInformation,
    kPrimitiveCreation,
    kAssetRemoval,
    kSceneManipulation,
};

// What stands between a help section and the one before it.
enum class ConsoleBreak { kNone, kEmptyAndDashes, kDashesOnly, kEmptyOnly };

struct ConsoleSectionInfo {
    std::string_view title;
    size_t column;  // of the descriptions' "- ", counting from 1
    ConsoleBreak before;
};

// Groups name only the fields they set (designated initializers); every
// field but the handler has a default for the rest.
struct ConsoleCommand {
    ConsoleSection section = ConsoleSection::kHelp;
    std::string_view word{};
    // Other words for the same command.
    std::vector<std::string_view> aliases{};
    // The help row's left column (the word or an alias, with its arguments);
    // empty: the word.
    std::string_view usage{};
    // The help row's description lines; none: the command is not on the help
    // screen.
    std::vector<std::string_view> help{};
    ConsoleHandler handler;
};

// Threads: the server's registry is built once, on first use (any thread;
// the build is a function-local static), and only read afterwards; commands
// run on the console input thread.
class ConsoleRegistry {
public:
    // Every group of the server's console.
    static const ConsoleRegistry& Server();

    // Adds one command. Its word and aliases must be new (a clash is a
    // programming error and aborts).
    void Add(ConsoleCommand command);

    // The command of word or alias; null for none (words are compared
    // exactly).
    const ConsoleCommand* Find(std::string_view word) const;
    // In the order of registration: within a section, the help screen lists
    // them so.
    const std::vector<ConsoleCommand>& GetCommands() const { return m_commands; }
    static const ConsoleSectionInfo& GetSectionInfo(ConsoleSection section);

    // One console line that the shell did not take: logs its command word
    // ("Command <word>") and runs the command. True when the word is a
    // command's, also when its arguments were wrong (the command reports
    // that); false for an unknown word, which the shell reports. A line with a word longer than the
    // scene's "MaxClientTextBytes" runs nothing (logged) and counts as
    // handled.
    bool Dispatch(ICommandHost& server, AMessagePipeRequestReply* client, const std::string& line) const;

    // The help screen; PrintHelp writes it to standard output.
    std::string GetHelpScreen() const;
    void PrintHelp() const;

private:
    std::vector<ConsoleCommand> m_commands;
};

// The command groups, each in its own file; Server() calls them in the
// order their rows stand within a shared section.
namespace console {
void RegisterHelpCommands(ConsoleRegistry& registry);
void RegisterViewCommands(ConsoleRegistry& registry);
void RegisterRequestCommands(ConsoleRegistry& registry);
void RegisterPrintCommands(ConsoleRegistry& registry);
void RegisterSelectionCommands(ConsoleRegistry& registry);
void RegisterCreateCommands(ConsoleRegistry& registry);
void RegisterParentingCommands(ConsoleRegistry& registry);
void RegisterPropertyCommands(ConsoleRegistry& registry);
}  // namespace console

}  // namespace qv
