// Named POSIX shared-memory objects that several processes open by name, and
// that the last of them removes when it closes.
#pragma once

#include <initializer_list>
#include <string>

#include <systemcalls/owneddescriptor.h>

namespace qv::detail {

// "/qv.<uid>.<kind>.<name with every '/' replaced by '_'>": per user, so two
// users never share an object.
std::string MakeShmObjectName(const char* kind, const std::string& name);

// Every process that has the object open holds a shared open-file-description
// lock (F_OFD_SETLK, F_RDLCK, whole file) on its descriptor. Closing gives
// that lock up and then removes the name only when an exclusive lock can be
// taken, that is when no other process has the object open, and only while
// the name still refers to this object. An opener checks after taking its shared lock that
// the name still refers to what it opened, and retries otherwise. The system
// drops the locks of a process that dies, so a crashed user never keeps an
// object alive past the next close by another process.

// Opens the object read-write, creating it (mode 0600, length 0) when create
// is true and the name is free; *created tells which happened. Returns 0 and
// the descriptor in *fd, else the errno value (ENOENT: no object of that name
// and create is false).
int OpenNamedShmObject(const std::string& objectName, bool create, OwnedDescriptor* fd, bool* created);

// Closes the descriptor (left empty) and removes the name when this was its
// last user. True when the name was removed. openerPid is the process that
// opened the descriptor: a forked child shares its parent's descriptor and
// lock, so it only closes and never removes.
bool CloseNamedShmObject(const std::string& objectName, OwnedDescriptor& fd, int openerPid);

bool NamedShmObjectExists(const std::string& objectName);

// Removes the name of every object of the kinds whose name (as given to
// MakeShmObjectName) starts with namePrefix.
void RemoveNamedShmObjectsStartingWith(std::initializer_list<const char*> kinds, const std::string& namePrefix);

}  // namespace qv::detail
