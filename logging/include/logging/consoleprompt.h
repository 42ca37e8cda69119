// ConsolePrompt: the prompt of an interactive console kept apart from the log
// lines that other threads write to the same terminal.
#pragma once

#include <cstdio>
#include <string>

namespace qv {

// A record written while the prompt is shown starts on a line of its own;
// the prompt is not repeated after every record but shown again once, by
// Restore, when the console thread next finds the input quiet. Once the
// console closes (the application stops) the prompt is written no more, so
// nothing asks for input after the last records. Any thread; one lock orders
// the prompt and the console sink's records.
class ConsolePrompt {
public:
    // The console thread starts: Show and Restore write the prompt again.
    static void Open();
    // The application stops: Show and Restore write nothing until Open; a
    // record still starts on a line of its own after a prompt shown before.
    static void Close();
    // Writes the text (without a line end) to stream and remembers it as
    // shown there; nothing while the console is closed.
    static void Show(FILE* stream, const std::string& text);
    // The user ended the line: nothing is shown any more.
    static void Hide();
    // Writes the shown prompt again when records were written below it since
    // it was last written; true when it did. Called by the console thread
    // while it waits for input.
    static bool Restore();
    // Writes one whole record to out for the console sink, after a line end
    // on the prompt's stream when the prompt is the last thing there. False
    // when the record's write failed.
    static bool WriteRecord(FILE* out, const std::string& record);
};

}  // namespace qv
