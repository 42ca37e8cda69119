// The model-import helper in a user namespace of its own, apart from every
// other process.
#pragma once

namespace qv::modelimporthelper {

// Moves this process into a new user namespace that maps no user: the
// kernel then lets it trace no process outside, nor open what /proc guards
// of one (memory, environment, descriptors, maps ...), whatever that
// process's user, as it holds no capability where they live. Files are
// read as before: the process's user is the same outside. Where the kernel
// has no Landlock, nothing else keeps the helper from other processes of
// its user that are dumpable.
//
// The process stays dumpable (what its starter sees of it in /proc), which
// the move would undo. The capabilities the namespace gives within are for
// DropPrivileges to drop, after this. The move clears the parent-death
// signal: set it after.
//
// Call while the process has one thread (the kernel moves no other). False,
// changing nothing, where the kernel gives it no namespace (user namespaces
// disabled or refused to its user, the limit of them reached).
bool EnterOwnUserNamespace();

}  // namespace qv::modelimporthelper
