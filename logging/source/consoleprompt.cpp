// The console prompt and the records written around it.
#include <logging/consoleprompt.h>

#include <mutex>

namespace qv {
namespace {

// Keeps a console prompt readable while records are written around it. Show prints the prompt and
// remembers it, WriteRecord moves off its line before the first record and marks it interrupted,
// and Restore prints it again after that. They share one state and hold its mutex while writing,
// so the text of a prompt and a record cannot mix.
struct PromptState {
    std::mutex mutex;
    FILE* stream = nullptr;  // null: no prompt shown
    std::string text;
    bool interrupted = false;  // records were written after the prompt
    bool closed = false;       // the application stops: no prompt any more
};

PromptState& State() {
    static PromptState state;
    return state;
}

}  // namespace

void ConsolePrompt::Open() {
    PromptState& state = State();
    std::lock_guard lock(state.mutex);
    state.closed = false;
}

void ConsolePrompt::Close() {
    PromptState& state = State();
    std::lock_guard lock(state.mutex);
    state.closed = true;
}

void ConsolePrompt::Show(FILE* stream, const std::string& text) {
    PromptState& state = State();
    std::lock_guard lock(state.mutex);
    if (state.closed) {
        return;
    }
    state.stream = stream;
    state.text = text;
    state.interrupted = false;
    fputs(text.c_str(), stream);
    fflush(stream);
}

void ConsolePrompt::Hide() {
    PromptState& state = State();
    std::lock_guard lock(state.mutex);
    // The prompt is only forgotten, not erased from the screen: until the next Show, Restore
    // returns false and WriteRecord adds no newline.
    state.stream = nullptr;
}

bool ConsolePrompt::Restore() {
    PromptState& state = State();
    std::lock_guard lock(state.mutex);
    if (state.stream == nullptr || !state.interrupted || state.closed) {
        return false;
    }
    state.interrupted = false;
    fputs(state.text.c_str(), state.stream);
    fflush(state.stream);
    return true;
}

bool ConsolePrompt::WriteRecord(FILE* out, const std::string& record) {
    PromptState& state = State();
    std::lock_guard lock(state.mutex);
    // Only the first record after a prompt needs this newline; without the interrupted flag a
    // blank line would come before each later one.
    if (state.stream != nullptr && !state.interrupted) {
        fputs("\n", state.stream);
        fflush(state.stream);
        state.interrupted = true;
    }
    const bool written = fputs(record.c_str(), out) >= 0;
    fflush(out);
    return written;
}

}  // namespace qv
