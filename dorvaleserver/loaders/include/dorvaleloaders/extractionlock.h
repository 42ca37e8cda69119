// ExtractionLock: the advisory lock of an extraction folder through which
// the server processes of one user share the folder, and the record of the
// folder the server itself unpacked there.
#pragma once

#include <sys/types.h>

#include <string>

#include <systemcalls/owneddescriptor.h>

namespace qv {

// What identifies a folder one of the server's unpackings put in place: the
// folder's device and inode, the inode of the stamp file it holds, and the
// unpacking's own token, a random number written into the stamp when it was
// unpacked (ExtractionFolders::MakeStampLine; empty in a record of an older
// version, and in a stamp it wrote). A folder someone else made at that
// path (the user's, one an older version unpacked) has no such token, and a
// copy of one of the server's has other inodes.
struct UnpackedFolder {
    dev_t device = 0;
    ino_t folder = 0;
    ino_t stamp = 0;
    std::string token;

    bool operator==(const UnpackedFolder&) const = default;
    // Whether this record names the folder seen (ExtractionFolders::
    // DescribeFolder): the same token and inodes. The device may differ:
    // it changes when the file system is mounted anew (a container's
    // overlay, NFS, a btrfs subvolume), and so may the inodes on an overlay
    // of layers on several file systems: on another device than the one
    // recorded the token alone names it. A record without a token (an older
    // version's) names the very device and inodes.
    bool Names(const UnpackedFolder& seen) const;
};

// The lock file of an extraction folder, "<parent>/.extraction/<folder
// name>.lock": the folder ".extraction" beside the extraction folders is the
// server's own (an archive's name gives no folder name that starts with a
// "."), so no archive's name reaches a file the server or the user keeps in
// the parent (the log's lock file beside the log, say). The extraction
// folder itself is replaced whole by an unpacking, its lock file stays.
//
// Locked with open-file-description locks (fcntl F_OFD_SETLK): each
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
// The file's text is the record of the folder the server unpacked there
// (UnpackedFolder; empty when none): written and read with the turn held,
// it is what tells the server's own folder from anything else at the path,
// which no process replaces, evicts or removes. One file goes with its
// folder. A process that waited on a removed file finds, once it holds the
// turn, that the file is no longer the one at the path (IsCurrent), and
// opens it anew.
//
// Threads: the calls are single system calls on one descriptor; the caller
// keeps Open apart from the rest (ExtractionFolders holds one per folder
// under its register's lock).
class ExtractionLock {
public:
    enum class TurnResult { kTaken, kBusy, kFailed };

    // The name of the server's folder beside the extraction folders, which
    // holds their lock files and the unpackings under way.
    static constexpr const char* kBookkeepingName = ".extraction";

    // The server's folder beside folder (a full path without a trailing
    // separator), without a trailing separator.
    static std::string BookkeepingFolderOf(const std::string& folder);
    // Makes that folder (mode 0700) when missing; false, with the reason in
    // outError, when it cannot be made or what is there is not a folder of
    // this user's (a link, a file, another user's folder).
    static bool EnsureBookkeepingFolder(const std::string& folder, std::string& outError);
    // The lock file of folder.
    static std::string PathOf(const std::string& folder);

    // Opens the lock file of folder, made (with the server's folder) when
    // missing; a link in its place is not followed, and a file with another
    // name (a hard link) is refused as well: the record is written into it.
    // False with the reason (naming the file) in outError.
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

    // The record the file holds; false when it holds none (or text that is
    // no record). With the turn held.
    bool ReadRecord(UnpackedFolder& outRecord) const;
    // Replaces the file's text with record; false with outError when it
    // cannot be written (the file then holds no record). With the turn held.
    bool WriteRecord(const UnpackedFolder& record, std::string& outError);
    // The record in folder's lock file, read without a lock (the file is
    // neither made nor locked): a first look, which a decision asks again
    // with the turn held.
    static bool PeekRecord(const std::string& folder, UnpackedFolder& outRecord);

private:
    std::string m_path;
    OwnedDescriptor m_fd;
};

}  // namespace qv
