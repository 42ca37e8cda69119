// ModelFiles: opens below the server's folder descriptors, and the asks for
// the files outside them.
#include "modelfiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <dorvalemodelimport/modelimportstream.h>
#include <systemcalls/interruptedcall.h>

namespace qv::modelimporthelper {

namespace {

constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// Writes bytes whole to fd (a plain write: the helper sends no
// descriptors); false when the server is gone.
bool WriteAll(int fd, const std::string& bytes) {
    for (size_t written = 0; written < bytes.size();) {
        const auto count =
            RetryInterrupted("write", [&] { return ::write(fd, bytes.data() + written, bytes.size() - written); });
        if (count.Failed()) {
            return false;
        }
        written += static_cast<size_t>(count.Get());
    }
    return true;
}

}  // namespace

ModelFiles::ModelFiles(int socketFd, std::vector<std::string> folderNames, std::vector<OwnedDescriptor> folders)
    : m_socketFd(socketFd), m_folderNames(std::move(folderNames)), m_folders(std::move(folders)) {}

void ModelFiles::BeginModel(std::string path, OwnedDescriptor file) {
    m_modelPath = std::move(path);
    m_modelFile = std::move(file);
    m_refused.clear();
    m_asks = 0;
}

FileStatus ModelFiles::Open(const std::string& path, uint64_t maxBytes, OwnedDescriptor& fd, uint64_t& size,
                            bool& said) {
    fd.Reset();
    size = 0;
    said = false;
    if (path.empty()) {
        return FileStatus::kNotFound;
    }
    if (m_refused.count(path) != 0) {
        said = true;
        return FileStatus::kNoAccess;
    }
    // The folder whose name is the longest that begins the path; a relative
    // path lies below the model's folder. A path below none of them is the
    // server's to open (its pack rule), never opened here, whether the
    // kernel confines this process or not.
    int base = path[0] != '/' && !m_folders.empty() ? m_folders.front().Get() : -1;
    std::string rest = path;
    size_t longest = 0;
    for (size_t i = 0; i < m_folderNames.size() && i < m_folders.size(); ++i) {
        const std::string& name = m_folderNames[i];
        const size_t length = name == "/" ? 1 : name.size() + 1;
        if (length > longest && path.size() > length && path.compare(0, name.size(), name) == 0 &&
            path[length - 1] == '/') {
            longest = length;
            base = m_folders[i].Get();
            rest = path.substr(length);
        }
    }
    if (base >= 0) {
        const auto opened = RetryInterrupted("openat", [&] { return ::openat(base, rest.c_str(), kOpenFlags); });
        if (!opened.Failed()) {
            fd.Reset(opened.Get());
            return CheckOpenedRegularFile(fd, maxBytes, size);
        }
        if (opened.Error() != EACCES) {
            return FileStatusOfError(opened.Error());
        }
    }
    // Outside the folders: the server's to open, within its bound on asks.
    // Past the bound the server said so, once.
    if (m_asks > modelstream::kMaxAsks || path.size() > modelstream::kMaxRequestPathBytes) {
        said = m_asks > modelstream::kMaxAsks;
        return FileStatus::kNoAccess;
    }
    ++m_asks;
    OwnedDescriptor granted;
    const std::string ask = modelstream::EncodeAsk(path);
    if (!WriteAll(m_socketFd, ask) || !modelstream::ReadAnswer(m_socketFd, granted)) {
        // The server is gone or spoke out of turn: nothing more is read.
        _exit(4);
    }
    if (!granted) {
        m_refused.insert(path);
        said = true;
        return FileStatus::kNoAccess;
    }
    fd = std::move(granted);
    return CheckOpenedRegularFile(fd, maxBytes, size);
}

}  // namespace qv::modelimporthelper
