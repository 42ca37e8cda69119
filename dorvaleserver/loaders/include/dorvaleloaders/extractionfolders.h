// ExtractionClaim and ExtractionFolders: which loads hold the folders room
// archives unpack into, in this process and towards the other server
// processes of the user, the removal of what a failed load unpacked, and the
// bound on the folders no load holds.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <utils/machineload.h>

#include <dorvaleloaders/extractionlock.h>

namespace qv {

class MediaRecord;

// A load's hold on one extraction folder, from the moment it unpacks or
// reuses the folder until the load ends (RoomLoader::UnpackRoomZip hands it
// out). Movable; destroying a claim that still holds releases it.
//
// What a release leaves: a folder this process unpacked afresh, that no load
// kept since and no other load holds, is removed, so a refused or failed
// load leaves nothing on disk. A folder that was already in place (the
// repeat load that skipped the program reused it) is never removed by a
// failed load: an earlier load, of this process or another, may be using it.
//
// Other processes: extraction folders are per user, shared by every server
// process of the user. Each folder's ExtractionLock carries what a claim
// settles on across processes: the unpacking turn is taken towards other
// processes too, and a process holds the folder's use while a load of it
// reads the folder or a kept record may list it (until a later claim of the
// process finds that no record lists it any more, or the process ends), so
// that another process neither replaces, evicts nor removes a folder in use
// and unpacks beside it instead. A process that dies holds nothing; one
// that is stopped or hangs holding a turn holds up another process's load
// only for a bound (TakeUnpackTurn), after which that load goes beside it.
//
// The server's own folders: a folder at the path that the lock file's record
// does not name (ExtractionLock, UnpackedFolder) is not the server's - the
// user's, one an older version unpacked, a copy - and is never replaced,
// evicted or removed: the archive unpacks beside it.
//
// Threads: a claim is used by one thread at a time; the register of claims
// is process-wide and guarded by one mutex, never held while a media record
// is asked or a tree removed.
class ExtractionClaim {
public:
    ExtractionClaim() = default;
    ~ExtractionClaim();
    ExtractionClaim(ExtractionClaim&& other) noexcept;
    ExtractionClaim& operator=(ExtractionClaim&& other) noexcept;
    ExtractionClaim(const ExtractionClaim&) = delete;
    ExtractionClaim& operator=(const ExtractionClaim&) = delete;

    // The load succeeded and record (its scene's media, which lists the
    // folder as an extraction path) refers to the folder: it is no longer
    // removed when its holds end, and not evicted while record lists it.
    // Ends the hold.
    void Keep(const std::shared_ptr<MediaRecord>& record);
    // Ends the hold, leaving the folder where it is (for a caller that
    // looks after it itself).
    void Detach();
    // Ends the hold as a failed load does (see above).
    void Release();

    enum class TurnOutcome {
        kTaken,
        // Asked to stop while it waited.
        kCancelled,
        // Another process held the turn past the bound.
        kHeldElsewhere,
        // The folder's lock cannot be opened or taken (GetError says why).
        kFailed,
    };

    // Waits until no other claim of this process has the unpacking turn of
    // the folder and takes it: one load at a time decides whether the folder
    // needs unpacking and unpacks it, so that no load puts a fresh folder in
    // place of one another load unpacked a moment before and reads from (two
    // loads of one archive at once: the default room and a session saved in
    // it, say). That wait ends when the other claim's turn does, which its
    // own bounds end (this one, the unzip program's time limit). kCancelled,
    // without the turn, once cancelled (asked while it waits, at least every
    // 50 ms) says so. The turn is then taken towards other processes as
    // well: a load waits (test point "archive.turn-waits" once, about this
    // claim) while another process has it, until otherProcesses has passed
    // (kHeldElsewhere, without the turn; null: asked once, no wait) - a
    // process that is stopped or hangs in its turn holds the folder, not
    // this load. The turn ends with EndUnpackTurn or with the hold.
    TurnOutcome TakeUnpackTurn(const std::function<bool()>& cancelled, LoadStretchedDeadline* otherProcesses);
    // Ends the turn of a holder that settled on the folder (found what it
    // needs there or unpacked it): from then until its hold ends, the
    // folder is in use by it (IsUsedByOthers of the other claims).
    void EndUnpackTurn();
    // Whether, besides this claim, a load of this process that settled on
    // the folder still holds it, a kept media record (a scene's) lists it,
    // or another process uses it: a folder in use, which no unpacking may
    // replace. Claims that wait
    // for the turn have decided nothing yet and do not count. Asked with the
    // turn held, so that no other claim settles meanwhile.
    bool IsUsedByOthers() const;

    enum class FolderState {
        // Nothing at the path.
        kAbsent,
        // The folder the lock file's record names: one of the server's
        // unpackings, which it may replace or remove.
        kOwn,
        // Anything else: never replaced or removed.
        kForeign,
    };
    // What is at the folder's path; with the turn held.
    FolderState InspectFolder() const;

    // The held folder (a full path without a trailing separator); empty when
    // the claim holds nothing.
    const std::string& GetFolder() const { return m_folder; }
    // Why the last TakeUnpackTurn failed other than by a cancel; empty
    // otherwise.
    const std::string& GetError() const { return m_error; }

private:
    friend class ExtractionFolders;
    std::string m_folder;
    std::string m_error;
    bool m_unpackTurn = false;
    // The holder settled on the folder (EndUnpackTurn).
    bool m_settled = false;
};

class ExtractionFolders {
public:
    // The file in an extraction folder naming the archive it was unpacked
    // from; its modification time is the folder's last use. Its last line
    // is the unpacking's own (MakeStampLine).
    static constexpr const char* kStampName = ".unpacked-from";
    // The stamp's last line: "unpacking <token>\n", the token a random
    // number of 128 bits in kStampTokenDigits hexadecimal digits, which the
    // lock file's record repeats (UnpackedFolder): what tells the server's
    // own folder when its device and inodes change with the file system's
    // mount. A fresh one for each unpacking.
    static constexpr size_t kStampTokenDigits = 32;
    static constexpr std::string_view kStampLineWord = "unpacking ";
    static constexpr size_t kStampLineBytes = kStampLineWord.size() + kStampTokenDigits + 1;
    static std::string MakeStampLine();
    // Whether text is a token of such a line.
    static bool IsStampToken(std::string_view text);
    // What one entry of an archive, or one file or folder unpacked, counts
    // for at least against the bound: a block of the file systems rooms are
    // unpacked on, so that a million empty files are not free.
    static constexpr uint64_t kEntryBlockBytes = 4096;
    // Leftovers of unpackings that never ended (the process was killed) are
    // removed once older than this: no unpacking runs that long.
    static constexpr int64_t kStaleLeftoverSeconds = 24 * 60 * 60;

    // A hold on folder (a full path without a trailing separator).
    static ExtractionClaim Claim(const std::string& folder);
    // The holder of claim unpacked its folder afresh (its stamp written) and
    // put it in place, with the turn held: removed when every hold ends
    // without a Keep, and recorded in its lock file as the server's own
    // (ExtractionLock::WriteRecord). The folder is identified by its device
    // and inodes now, so that a folder someone else puts there later is
    // never taken for it. False, with outError, when it cannot be recorded
    // (the folder then goes when the hold ends).
    static bool MarkUnpacked(const ExtractionClaim& claim, std::string& outError);
    // What identifies folder as an unpacking: false when it is not a folder
    // (a link included) holding a regular stamp. The token is empty when the
    // stamp ends in no unpacking's line (an older version's).
    static bool DescribeFolder(const std::string& folder, UnpackedFolder& outFolder);
    // A new empty folder for an unpacking of folder under way, named after
    // it and purpose, in the server's folder beside it (so that a rename
    // moves it into folder's place and nothing the user keeps beside it is
    // touched); empty with outError when none can be made.
    static std::string MakeWorkFolder(const std::string& folder, const char* purpose, std::string& outError);
    // Marks a reused folder as used now (the order in which idle folders
    // are evicted).
    static void Touch(const std::string& folder);
    // Makes room before incomingBytes are unpacked into a new folder in
    // parent: the server's own extraction folders there (those its lock
    // files' records name) that no load holds, no kept record lists and no
    // other process uses or unpacks, except except, are removed, the least
    // recently used first, until those left take at most maxIdleBytes less
    // incomingBytes (each file and folder in them counted as at least
    // kEntryBlockBytes, as an archive's listing is). Leftovers of unpackings
    // in the server's folder older than kStaleLeftoverSeconds go too.
    // Nothing else in parent is touched.
    static void MakeRoom(const std::string& parent, const std::string& except, uint64_t maxIdleBytes,
                         uint64_t incomingBytes);
    // The bytes of the regular files below folder (links not followed);
    // outLargest, when given, gets the largest file's.
    static uint64_t CountBytes(const std::string& folder, uint64_t* outLargest = nullptr);
    // Moves folder (a directory, never a link) aside into the server's folder
    // beside it and removes it; false when it is not a directory or cannot be
    // moved. Whose it is is the caller's to know (tests clear their folders).
    static bool RemoveFolder(const std::string& folder);
};

}  // namespace qv
