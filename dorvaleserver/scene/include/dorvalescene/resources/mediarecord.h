// MediaRecord: the media files the scene's content was loaded from, each
// under a media id, with where it lies, the media it belongs to and a hash of
// its contents.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include <utils/uuid.h>

namespace qv {

// One per scene. Room archives and manifests are registered without a root;
// model files unpacked from an archive are registered under the archive's
// media id as their root and stored relative to its extraction path.
//
// Threads: loader threads register files, the server device's thread saves
// sessions from it, the console prints it and the clearing thread empties
// it. Every operation takes the record's lock for its whole run, so an entry
// is never seen half made and two registrations of one file cannot both
// insert it. Registering a new file hashes it under the lock; other users
// wait for that read.
class MediaRecord {
public:
    enum class HashType : int32_t {
        Unknown = 0,
        SHA256 = 1,
    };

    struct MediaEntry {
        // Without a root, the path as registered with "/" separators; with a
        // root, "./" and the path relative to the root's extraction directory.
        std::string filePath;
        // 64 lower-case hexadecimal digits.
        std::string hash;
        HashType hashType = HashType::Unknown;
        // Nil when the file belongs to no other media.
        Uuid rootMediaId;
        // Where this media was unpacked to, "/" separators; empty for no
        // archive.
        std::string extractionPath;
        // The load that registered it named an id for it (a saved
        // session's), whether it got that id or not.
        bool idNamed = false;
    };

    using Entries = std::unordered_map<Uuid, MediaEntry>;

    MediaRecord();
    ~MediaRecord();
    MediaRecord(const MediaRecord&) = delete;
    MediaRecord& operator=(const MediaRecord&) = delete;

    // Registers the file and sets outId to its media id; a file already
    // registered (same path and root) gives its existing id and is not read
    // again. The same file under another root (a model of an unpacked room
    // loaded on its own as well, or two loads that register it each under
    // their own room) is an entry of its own. requestedId, when free, becomes the new file's id; nil asks for a
    // random one. The file must exist. A failure inserts nothing and leaves
    // outId nil. A known file asked for under another id keeps its own: a
    // warning says so when the load that registered it named an id too
    // (two saved sessions disagree, whichever loads first); when that load
    // named none (a room's, while a session of that room loads beside it),
    // which of the two registers first decides which id the file gets, and
    // the verbose level says so.
    bool AddMediaID(const std::string& filePath, HashType hashType, Uuid& outId, const Uuid& rootId,
                    const Uuid& requestedId, const std::string& extractionPath);
    // True when the entry exists with that hash type and exactly that hash.
    bool CheckHashForMediaID(const Uuid& id, const std::string& hash, HashType hashType);
    void ClearMediaRecord();
    // The out values are reset first, so a failure leaves them empty or nil.
    bool GetExtractionPathForMediaID(const Uuid& id, std::string& outPath);
    // The first entry whose file resolves to the same absolute path.
    bool GetMediaIDForPath(const std::string& filePath, Uuid& outId);
    // The entry's file as an absolute path. An unknown id fails silently.
    bool GetPathForMediaID(const Uuid& id, std::string& outPath);
    bool GetRootMediaIDForMediaID(const Uuid& id, Uuid& outRootId);

    // Only "SHA256" (exactly) is known; anything else logs and gives Unknown.
    static HashType HashTypeFromString(const std::string& text);
    static std::string HashTypeToString(HashType hashType);

    // A copy of every entry, taken under the lock, for the session exporter
    // and the console.
    Entries GetEntries() const;

private:
    bool GetExtractionPathLocked(const Uuid& id, std::string& outPath) const;
    // rootId, when given, must be the entry's root too.
    bool GetMediaIDForPathLocked(const std::string& filePath, Uuid& outId, const Uuid* rootId) const;
    bool GetPathForMediaIDLocked(const Uuid& id, std::string& outPath) const;

    mutable std::mutex m_mutex;  // guards m_entries
    Entries m_entries;
};

}  // namespace qv
