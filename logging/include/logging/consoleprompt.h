// ConsolePrompt: the prompt of an interactive console kept apart from the log
// lines that other threads write to the same terminal.
#pragma once

#include <cstdio>
#include <string>

namespace qv {

// A record written while the prompt is shown starts on a line of its own,
// and the prompt is shown again after it. Any thread; one lock orders the
// prompt and the console sink's records.
class ConsolePrompt {
public:
    // Writes the text (without a line end) to stream and remembers it as
    // shown there.
    static void Show(FILE* stream, const std::string& text);
    // The user ended the line: nothing is shown any more.
    static void Hide();
    // Writes one whole record to out for the console sink: after a line end
    // on the prompt's stream when the prompt is shown, then the prompt again.
    // False when the record's write failed.
    static bool WriteRecord(FILE* out, const std::string& record);
};

}  // namespace qv
