// LogRunCollapse: one line for a run of the same warning or error written on
// one thread, with a count of the rest.
#pragma once

#include <cstddef>
#include <string>

namespace qv {

// While one exists on a thread, a warning or an error that thread logs from
// the same log site (file and line) as the one before it is held back and
// counted rather than written; the run ends at a warning or error from
// another site, at Flush and at destruction, and its end writes one line
// "… and N more like it" (at the run's level and site) when records were
// held back. Records of other levels pass and do not end a run; other
// threads are not affected. Fatal records are always written.
//
// For a thread that answers input of any size (the console): a flood of the
// same fault costs two lines, not one per input line. Belongs to the thread
// that made it; they nest, the innermost one counting.
class LogRunCollapse {
public:
    LogRunCollapse();
    ~LogRunCollapse();
    LogRunCollapse(const LogRunCollapse&) = delete;
    LogRunCollapse& operator=(const LogRunCollapse&) = delete;

    // Ends the current run (writing its count line when records were held).
    void Flush();
    // A unit of input (a console line) begins: a run that the unit before
    // it did not continue ends, so that only consecutive units giving the
    // same fault make one.
    void NextUnit();
    // The records held back since the run began.
    size_t GetHeldCount() const { return m_held; }

    // The innermost one of the calling thread; null for none.
    static LogRunCollapse* Current();
    // Whether Log writes a record of this site and level; counts it when
    // not. Called by Log on the record's thread.
    bool Admit(bool force, const char* channel, const char* file, int line, const char* function, int level);

private:
    bool m_inRun = false;
    // The run had a record since the last NextUnit.
    bool m_continued = false;
    bool m_force = false;
    std::string m_channel;
    // A log site's file and function: texts of static storage, as the log
    // macros give them (a record of the count line points at them).
    const char* m_file = "";
    int m_line = 0;
    const char* m_function = "";
    int m_level = 0;
    size_t m_held = 0;
    LogRunCollapse* m_outer = nullptr;
};

}  // namespace qv
