// The model-import helper's privileges: it keeps none.
#pragma once

#include <string>

namespace qv::modelimporthelper {

// Sets no new privileges (setuid and file capabilities are ignored from then
// on) and drops every capability: effective, permitted, inheritable and
// ambient, and the bounding set when this process may change it (it holds
// CAP_SETPCAP; without it, it holds no capability to keep either). A helper
// started by root keeps its user id but no power of root's: the files of
// other users, other processes' memory and /proc entries, limits and
// signals are closed to it as to any user's process.
//
// False, with why in error, when a capability is left. Call from the main
// thread before any other thread of the program starts: capabilities are
// each thread's own, and later threads take the caller's.
bool DropPrivileges(std::string& error);

}  // namespace qv::modelimporthelper
