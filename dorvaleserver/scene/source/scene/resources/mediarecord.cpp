// MediaRecord: registration, path resolution, hash checks and the SHA-256 of
// media files.
#include <dorvalescene/resources/mediarecord.h>

#include <array>
#include <cstdio>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include <logging/logger.h>
#include <utils/osutils.h>
#include <utils/regularfile.h>
#include <utils/stringutils.h>

// Records of the helpers below carry the public operation they serve, so a
// failure reads the same whichever operation found it.
#define MEDIA_LOG(operation, level, ...)                                                          \
    do {                                                                                          \
        if (::qv::Logger::GetProcessVerbosity() >= (level)) {                                     \
            ::qv::Log(false, "", __FILE__, __LINE__, "qv::MediaRecord::" operation, (level), __VA_ARGS__); \
        }                                                                                         \
    } while (0)

namespace qv {

namespace {

// Files are read in blocks of this many bytes (1 MiB).
constexpr size_t kHashBlockBytes = 1048576;

// Stored paths use one kind of slash because AddMediaID compares them as plain text.
std::string WithForwardSlashes(const std::string& path) {
    std::string result = path;
    ReplaceAll(result, "\\", "/");
    return result;
}

// Comparing from position 0 is valid for a string shorter than two characters, which just compares
// unequal. "./tex/a.png" becomes "tex/a.png".
std::string WithoutDotSlash(const std::string& path) {
    return path.compare(0, 2, "./") == 0 ? path.substr(2) : path;
}

// The path of an entry resolved against its root's base directory (empty for
// none).
std::string ResolveAgainst(const std::string& base, const std::string& storedPath) {
    if (base.empty()) {
        return storedPath;
    }
    // The two parts are joined without adding a separator, so base must end in one. Callers pass
    // it through EnsureTrailingSeparator first.
    return GetFullPath(base + WithoutDotSlash(storedPath));
}

// SHA-256 of the whole file as 64 lower-case hexadecimal digits; false when
// the file is not a regular file of at most kMaxMediaFileBytes or cannot be
// read (a session names the file: it may be a FIFO or a device); status
// then says why.
bool HashFileSha256(const std::string& path, std::string& outHash, FileStatus& status) {
    // Both outputs are set to the failure state first. If the digest cannot be set up, the caller
    // gets an empty hash and a status that says failure.
    outHash.clear();
    status = FileStatus::kReadFailed;
    // The unique_ptr frees the context on every return path, and freeing a null context is
    // allowed.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        return false;
    }
    // Feeding the digest block by block means that a large file is never held in memory as a
    // whole. The callback's result tells the reader whether the digest took the block.
    status = ReadRegularFileInBlocks(path, kMaxMediaFileBytes, kHashBlockBytes, [&](const char* data, size_t size) {
        return EVP_DigestUpdate(context.get(), data, size) == 1;
    });
    if (status != FileStatus::kOk) {
        return false;
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    // length is set by this call, 32 bytes for SHA-256. The array has room for the largest digest
    // OpenSSL makes.
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) {
        status = FileStatus::kReadFailed;
        return false;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    outHash.reserve(length * 2);
    // High half of the byte first, so 0xa7 is written as "a7" and 32 bytes give 64 characters.
    for (unsigned int i = 0; i < length; ++i) {
        outHash.push_back(kHex[digest[i] >> 4]);
        outHash.push_back(kHex[digest[i] & 0x0f]);
    }
    return true;
}

}  // namespace

MediaRecord::MediaRecord() = default;

MediaRecord::~MediaRecord() {
    ClearMediaRecord();
}

// Resolves the path, then looks for an entry with that path and the same root. A match returns its
// id without hashing the file again; otherwise the file is hashed and entered under the requested
// id or a new one. The mutex is held throughout, hashing included, so two threads cannot enter the
// same new file side by side, but other calls wait while a large file is read.
bool MediaRecord::AddMediaID(const std::string& filePath, HashType hashType, Uuid& outId, const Uuid& rootId,
                             const Uuid& requestedId, const std::string& extractionPath) {
    // Each failure below returns with this null id still in place.
    outId = Uuid();
    std::lock_guard lock(m_mutex);

    std::string base;
    if (rootId) {
        std::string rootExtraction;
        // m_mutex is already held, so the Locked variant is called and not the public one, which
        // would lock it again.
        if (!GetExtractionPathLocked(rootId, rootExtraction)) {
            LOG_ERROR("filePath %s root media ID %s does not exist in the record", filePath.c_str(),
                      rootId.ToString().c_str());
            return false;
        }
        base = EnsureTrailingSeparator(rootExtraction);
    }

    std::string storedPath = WithForwardSlashes(filePath);
    std::string absolutePath = GetFullPath(storedPath);
    // Under a root, a path starting with "./" is taken relative to the root's extraction
    // directory, any other as GetFullPath resolves it. Both are then stored relative to that
    // directory. With base "/data/m/", "./tex/a.png" resolves to "/data/m/tex/a.png" and is stored
    // as "./tex/a.png".
    if (!base.empty()) {
        if (filePath.compare(0, 2, "./") == 0) {
            absolutePath = GetFullPath(base + filePath.substr(2));
        }
        storedPath = "./" + GetRelativePath(base, absolutePath);
    }

    // Tested before the lookup, so a file that has gone from disk is refused even when an entry
    // for it exists.
    if (!FileExists(absolutePath)) {
        LOG_ERROR("Media file %s does not exist", absolutePath.c_str());
        return false;
    }

    Uuid chosen;
    Uuid found;
    // The pointer to rootId limits the search to entries of that root, or to rootless entries when
    // rootId is null. The same file may thus have one entry under each root.
    if (GetMediaIDForPathLocked(absolutePath, found, &rootId)) {
        chosen = found;
        // The id already held wins over the requested one and the call still succeeds, so callers
        // must go on with outId and not with the id they asked for. idNamed decides only how
        // loudly the mismatch is logged.
        if (requestedId && requestedId != found) {
            if (m_entries.at(found).idNamed) {
                LOG_WARNING("Media ID %s for file path %s does not match expected media id %s",
                            found.ToString().c_str(), absolutePath.c_str(), requestedId.ToString().c_str());
            } else {
                LOG_VERBOSE("Media ID %s for file path %s, registered by a load that named no id, stands for "
                            "media id %s",
                            found.ToString().c_str(), absolutePath.c_str(), requestedId.ToString().c_str());
            }
        }
    } else {
        std::string requestedPath;
        // A requested id is used only when it does not already resolve to a path. If it stands for
        // another file, chosen stays null and a new id is made below.
        if (!GetPathForMediaIDLocked(requestedId, requestedPath)) {
            chosen = requestedId;
        }
    }
    // Null here means that no id was requested or that the requested one was taken.
    if (!chosen) {
        chosen.Regenerate();
    }

    LOG_VERBOSE("Adding media id %s - extraction path: %s file path: %s", chosen.ToString().c_str(),
                extractionPath.c_str(), filePath.c_str());

    auto existing = m_entries.find(chosen);
    if (existing == m_entries.end()) {
        if (hashType != HashType::SHA256) {
            LOG_ERROR("Invalid Hash Type %s", HashTypeToString(hashType).c_str());
            return false;
        }
        MediaEntry entry;
        FileStatus status = FileStatus::kOk;
        // The entry goes into the map only after hashing has succeeded, so a file that cannot be
        // read leaves no half-filled entry behind.
        if (!HashFileSha256(absolutePath, entry.hash, status)) {
            LOG_ERROR("Failed to read media file %s for hashing, it %s", absolutePath.c_str(),
                      DescribeFileStatus(status));
            return false;
        }
        entry.filePath = storedPath;
        entry.hashType = HashType::SHA256;
        entry.rootMediaId = rootId;
        entry.extractionPath = WithForwardSlashes(extractionPath);
        // Remembers whether the first registration asked for a certain id; a later call that asks
        // for a different one picks its log level by this.
        entry.idNamed = static_cast<bool>(requestedId);
        m_entries.emplace(chosen, std::move(entry));
        outId = chosen;
        return true;
    }

    const MediaEntry& entry = existing->second;
    // An id already held is never bound to something else: both the stored path and the root must
    // agree with this call. The stored spelling is compared, not the resolved path.
    if (entry.filePath != storedPath) {
        LOG_ERROR("Media ID %s already registered with a different file path - existing path %s : new path %s",
                  chosen.ToString().c_str(), entry.filePath.c_str(), storedPath.c_str());
        return false;
    }
    if (entry.rootMediaId != rootId) {
        LOG_ERROR(
            "Media ID %s already registered with a different root media ID - existing root ID %s : new root ID %s, "
            "existing path %s : new path %s",
            chosen.ToString().c_str(), entry.rootMediaId.ToString().c_str(), rootId.ToString().c_str(),
            entry.filePath.c_str(), storedPath.c_str());
        return false;
    }
    outId = chosen;
    return true;
}

// The hash is compared as text, so it must be in the form HashFileSha256 writes, lower-case
// hexadecimal. An unknown id, a different type and a different hash all return false and differ
// only in the log.
bool MediaRecord::CheckHashForMediaID(const Uuid& id, const std::string& hash, HashType hashType) {
    std::lock_guard lock(m_mutex);
    auto found = m_entries.find(id);
    if (found == m_entries.end()) {
        LOG_ERROR("Media ID %s does not exist in record", id.ToString().c_str());
        return false;
    }
    if (found->second.hashType != hashType) {
        LOG_ERROR("Media ID %s hash type does not match", id.ToString().c_str());
        return false;
    }
    if (found->second.hash != hash) {
        LOG_ERROR("Media ID %s hash does not match: expected %s vs received %s", id.ToString().c_str(),
                  found->second.hash.c_str(), hash.c_str());
        return false;
    }
    return true;
}

void MediaRecord::ClearMediaRecord() {
    LOG_VERBOSE("Clearing Media Record");
    // The entries are swapped out under the lock and destroyed after it is released, so other
    // threads wait only for the swap.
    Entries cleared;
    {
        std::lock_guard lock(m_mutex);
        cleared.swap(m_entries);
    }
}

bool MediaRecord::GetExtractionPathForMediaID(const Uuid& id, std::string& outPath) {
    std::lock_guard lock(m_mutex);
    return GetExtractionPathLocked(id, outPath);
}

// The caller must hold m_mutex. An empty extraction path is still a success, so the return value
// and not the text tells whether the id exists.
bool MediaRecord::GetExtractionPathLocked(const Uuid& id, std::string& outPath) const {
    outPath.clear();
    auto found = m_entries.find(id);
    if (found == m_entries.end()) {
        MEDIA_LOG("GetExtractionPathForMediaID", kLogError, "Media ID %s does not exist in the record",
                  id.ToString().c_str());
        return false;
    }
    outPath = found->second.extractionPath;
    return true;
}

bool MediaRecord::GetMediaIDForPath(const std::string& filePath, Uuid& outId) {
    std::lock_guard lock(m_mutex);
    return GetMediaIDForPathLocked(filePath, outId, nullptr);
}

// The caller must hold m_mutex. rootId has three meanings: a null pointer searches all entries, a
// pointer to a null id searches those without a root, and any other id searches the entries of
// that root. The scan is linear and resolves each candidate's path; when several match, the first
// in map order is returned.
bool MediaRecord::GetMediaIDForPathLocked(const std::string& filePath, Uuid& outId, const Uuid* rootId) const {
    outId = Uuid();
    const std::string target = GetFullPath(filePath);
    for (const auto& [id, entry] : m_entries) {
        if (rootId != nullptr && entry.rootMediaId != *rootId) {
            continue;
        }
        std::string base;
        if (entry.rootMediaId) {
            std::string rootExtraction;
            auto root = m_entries.find(entry.rootMediaId);
            if (root != m_entries.end()) {
                rootExtraction = root->second.extractionPath;
            } else {
                MEDIA_LOG("GetMediaIDForPath", kLogWarning, "Media ID %s root media ID %s does not exist in the record",
                          id.ToString().c_str(), entry.rootMediaId.ToString().c_str());
            }
            // A missing root resolves against the current directory.
            base = EnsureTrailingSeparator(rootExtraction);
        }
        if (ResolveAgainst(base, entry.filePath) == target) {
            outId = id;
            return true;
        }
    }
    return false;
}

bool MediaRecord::GetPathForMediaID(const Uuid& id, std::string& outPath) {
    std::lock_guard lock(m_mutex);
    return GetPathForMediaIDLocked(id, outPath);
}

// The caller must hold m_mutex. An unknown id returns false without a log record because
// AddMediaID uses this call to find out whether an id is free. A missing root is an error here,
// while the search by path goes on without it.
bool MediaRecord::GetPathForMediaIDLocked(const Uuid& id, std::string& outPath) const {
    outPath.clear();
    auto found = m_entries.find(id);
    if (found == m_entries.end()) {
        return false;
    }
    std::string base;
    if (found->second.rootMediaId) {
        auto root = m_entries.find(found->second.rootMediaId);
        if (root == m_entries.end()) {
            MEDIA_LOG("GetPathForMediaID", kLogError, "Media ID %s root media ID %s does not exist in the record",
                      id.ToString().c_str(), found->second.rootMediaId.ToString().c_str());
            return false;
        }
        base = EnsureTrailingSeparator(root->second.extractionPath);
    }
    // ResolveAgainst returns a path without a base unchanged, so rootless entries go through
    // GetFullPath here.
    outPath = base.empty() ? GetFullPath(found->second.filePath) : ResolveAgainst(base, found->second.filePath);
    return true;
}

// A null outRootId together with true means that the entry has no root; with false the id is
// unknown.
bool MediaRecord::GetRootMediaIDForMediaID(const Uuid& id, Uuid& outRootId) {
    outRootId = Uuid();
    std::lock_guard lock(m_mutex);
    auto found = m_entries.find(id);
    if (found == m_entries.end()) {
        LOG_ERROR("Media ID %s does not exist in the record", id.ToString().c_str());
        return false;
    }
    outRootId = found->second.rootMediaId;
    return true;
}

// The match is exact and case-sensitive, so "sha256" gives Unknown and an error record.
MediaRecord::HashType MediaRecord::HashTypeFromString(const std::string& text) {
    if (text == "SHA256") {
        return HashType::SHA256;
    }
    LOG_ERROR("Invalid hash type %s", text.c_str());
    return HashType::Unknown;
}

std::string MediaRecord::HashTypeToString(HashType hashType) {
    switch (hashType) {
        case HashType::Unknown:
            return "Unknown Hash Type";
        case HashType::SHA256:
            return "SHA256";
    }
    // Reached by a value cast to the enum that matches neither case; its number is put in the
    // text.
    return "Invalid Hash Type " + std::to_string(static_cast<int32_t>(hashType));
}

// Returns a copy made under the lock, so the caller can walk it while other threads add or clear
// entries.
MediaRecord::Entries MediaRecord::GetEntries() const {
    std::lock_guard lock(m_mutex);
    return m_entries;
}

}  // namespace qv
