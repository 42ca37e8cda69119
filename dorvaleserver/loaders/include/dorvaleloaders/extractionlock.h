// ExtractionLock: the advisory lock beside an extraction folder through which
// the server processes of one user share the folder.
#pragma once

#include <string>

#include <systemcalls/owneddescriptor.h>

namespace qv {

// The lock file "<parent>/.<folder name>.lock" beside an extraction folder
// (the folder itself is replaced whole by an unpacking, the file beside it
// stays), locked with open-file-description locks (fcntl F_OFD_SETLK): each
// ExtractionLock is an open file description of its own, whose locks
// conflict with those of every other one, of this process or another, and
// end when it is closed or its process ends, however it ends; a process that
// died leaves nothing locked. Two bytes of the file are locked:
//
// - the unpacking turn (byte 0, exclusive): held while a process decides
//   whether the folder needs unpacking, unpacks it or removes it;
// - the folder's use (byte 1, shared): held for as long as a load of the
//   process reads the folder or a scene of it lists it. A use is taken with
//   the turn held, so that the holder of the turn sees every use that
//   counts.
//
// The files are empty; one goes with its folder. A process that waited on a
// removed file finds, once it holds the turn, that the file is no longer the
// one at the path (IsCurrent), and opens it anew.
//
// Threads: the calls are single system calls on one descriptor; the caller
// keeps Open apart from the rest (ExtractionFolders holds one per folder
// under its register's lock).
class ExtractionLock {
public:
    enum class TurnResult { kTaken, kBusy, kFailed };

    // The lock file of folder (a full path without a trailing separator).
    static std::string PathOf(const std::string& folder);

    // Opens the lock file of folder, made (with its parent folder) when
    // missing; a link in its place is not followed. False with the reason
    // (naming the file) in outError.
    bool Open(const std::string& folder, std::string& outError);
    bool IsOpen() const { return m_fd.IsValid(); }

    // Takes the turn unless another lock holds it (kBusy); kFailed, with
    // outError, when the lock cannot be asked.
    TurnResult TryTakeTurn(std::string& outError);
    void EndTurn();
    // Holds the use (shared with other processes' uses); false with outError
    // when it cannot be held.
    bool HoldUse(std::string& outError);
    void EndUse();
    // Whether another lock of the folder holds its use (a lock that cannot
    // be asked counts as used).
    bool IsUsedElsewhere() const;
    // Whether the opened file is still the one at the lock file's path: a
    // process that removed the folder removes its lock file too, and a lock
    // of the removed file guards nothing. Asked once the turn is held.
    bool IsCurrent() const;
    // Removes the lock file; with the turn held, the folder gone and no
    // other process using it.
    void Remove();

private:
    std::string m_path;
    OwnedDescriptor m_fd;
};

}  // namespace qv
