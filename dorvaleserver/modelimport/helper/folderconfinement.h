// The model-import helper's reading confined to its model's folder
// (Landlock).
#pragma once

#include <string>
#include <vector>

#include <systemcalls/owneddescriptor.h>

namespace qv::modelimporthelper {

// Confines this thread and the threads it starts from then on to reading
// the files and folders below folders (descriptors the server opened and
// sent: the folder of the model files it is given, and the one their links
// lead to; the rule is made from each descriptor, so what a name leads to
// now plays no part), listing them included: every other file on the
// system, other processes' /proc
// entries among them, cannot be opened (EACCES), no file anywhere may be
// written, made, removed, renamed, linked, truncated or executed, no TCP
// port bound or connected, and (where the kernel's Landlock goes so far)
// no signal sent and no abstract socket reached outside the helper's own
// domain. The kernel also keeps the helper from tracing or reading the
// memory of any process outside that domain, whatever its user. File
// status, links' targets and access checks are not confined.
//
// Sanitizer builds may also read this process's own /proc entries, which
// their runtimes read while they report.
//
// Needs no new privileges set first (DropPrivileges). True, confining
// nothing, when the kernel has no Landlock (it is older than 5.13 or was
// built or booted without it): reading is then bounded by the helper's user
// alone, which the server says once. False, with why in error, when the
// kernel has it and refused the confinement.
bool ConfineReading(const std::vector<OwnedDescriptor>& folders, std::string& error);

}  // namespace qv::modelimporthelper
