// dorvale-modelimport: imports model files for the server with the model
// importer, one after another, in a sandbox and under limits on its memory
// and stack. The server keeps a few of these running (ModelImportPool); a
// file that crashes, hangs or exhausts the importer ends this program, never
// the server.
//
//   dorvale-modelimport <memory bytes> <parent pid>
//
// Standard input and standard output are one socket to the server. The
// first thing that comes in on it is the folders it may read below
// (modelimportstream.h), as the server opened them (their descriptors come
// with their names): the folder of the model files the server will send it,
// and the one their links lead to; it reads nothing outside their trees
// from then on (folderconfinement.h) but the files the server opens for it
// (modelfiles.h), and reaches no other process (usernamespace.h,
// sandbox.h). The server may start it ahead of need and send the folders
// later: it has loaded and made itself ready meanwhile, having read no
// model. Then requests come in (a model file's path and its descriptor, the
// elements the model may hold and the bounds on its images), and each is
// answered with one framed model-import stream, announced by its size: the
// imported scene with the textures its materials name decoded
// (modeltextures.h), or the reason the importer gave; a request without a
// path (is it there?) with an empty stream at once. After an import that
// failed, the program ends: the next file must not meet what a bad one left
// of the importer.
//
// Exit status: 0 at the end of its input or after a failed import's stream,
// 2 for bad arguments, folders or a request out of shape or a sandbox it
// could not enter, 3 when the memory limit was reached, 4 when a stream could
// not be written, 5 for a system call the sandbox forbids (sandbox.h).
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <assimp/Importer.hpp>
#include <assimp/material.h>
#include <assimp/scene.h>

#include <dorvalemodelimport/modelimportstream.h>
#include <dorvalemodelimport/modelread.h>
#include <logging/logger.h>
#include <logging/osservices.h>
#include <utils/regularfile.h>
#include <utils/stringutils.h>

#include "folderconfinement.h"
#include "modelfiles.h"
#include "modeltextures.h"
#include "privileges.h"
#include "sandbox.h"
#include "usernamespace.h"

#ifdef QV_MODEL_IMPORT_PROBE
#include "probe.h"
#endif

namespace {

using namespace qv;

constexpr int kExitBadArguments = 2;
constexpr int kExitOutOfMemory = 3;
constexpr int kExitWriteFailed = 4;

// The importer's thread's stack: as large as a loader thread's of the
// server. Models that nest a few hundred levels deep need far
// less; a file nested past what this holds ends the program with SIGSEGV
// soon, where a larger stack only lets a deep file run longer (some of the
// importer's readers take time by the square of the depth).
constexpr size_t kImportStackBytes = size_t{8} << 20;
// Descriptors it may hold at once: the socket, standard error, /dev/null,
// its folders, a model file and the few it names.
constexpr rlim_t kMaxOpenFiles = 64;
// Free heap kept between imports before it is handed back.
constexpr size_t kTrimAboveBytes = size_t{64} << 20;
// Blocks below this come from the heap, not a mapping of their own. The
// importer's text reader takes a zeroed 16 MiB buffer for every file, so a
// fresh helper's first imports are mostly page faults: as a mapping of its
// own, the buffer is faulted in again the next time, and where the heap
// keeps it, the pages stay for every later file.
constexpr size_t kHeapBlocksBelowBytes = size_t{32} << 20;
// What the heap grows by beyond each need: the blocks an import takes before
// that buffer must not leave the buffer one a few bytes short of what the
// heap kept.
constexpr size_t kHeapSlackBytes = size_t{4} << 20;
// The free end of the heap a helper started ahead of need faults in.
constexpr size_t kReadyHeapBytes = size_t{24} << 20;
static_assert(kReadyHeapBytes < kHeapBlocksBelowBytes);

// Warnings and errors the import logs (a file the model names that cannot
// be read), handed to the server as notes. Any thread.
class NoteSink : public LogHandler {
public:
    NoteSink() : LogHandler(nullptr, kLogTargetStderr) {}

    void Log(const LogRecord& record) override {
        if (record.level > kLogWarning) {
            return;
        }
        std::lock_guard lock(m_mutex);
        if (m_notes.size() < modelstream::kMaxNotes) {
            m_notes.push_back(record.text);
        }
    }

    std::vector<std::string> Take() {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> taken;
        taken.swap(m_notes);
        return taken;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_notes;
};

struct Session {
    int socketFd = -1;
    std::shared_ptr<NoteSink> notes;
    std::unique_ptr<modelimporthelper::ModelFiles> files;
};

// What the server holds once it has read stream (heldBytes); false with
// why it would refuse the stream.
bool HeldBytesOf(const std::string& stream, const modelstream::ReadLimits& limits, uint64_t& heldBytes,
                 std::string& why) {
    modelstream::ReadOutcome read;
    if (!modelstream::ReadStream(stream, limits, read, why)) {
        return false;
    }
    heldBytes = read.heldBytes;
    return true;
}

// Imports one model and writes its stream; false when the import failed
// (its reason written) or the stream could not be written (ends the
// program).
bool ImportOne(Session& session, const modelstream::Request& request) {
    session.notes->Take();
    std::string reason;
    std::vector<std::string> notes;
    std::string stream;
    {
        modelimporthelper::ModelFiles& files = *session.files;
        const ModelFileOpener opener = [&files](const std::string& path, uint64_t maxBytes, OwnedDescriptor& fd,
                                                uint64_t& size, bool& said) {
            return files.Open(path, maxBytes, fd, size, said);
        };
        Assimp::Importer importer;
        const aiScene* scene = nullptr;
        reason = ReadModelFile(importer, request.path, files.ModelFile(), opener, scene, request.maxElements);
        if (reason.empty()) {
            reason = modelstream::CheckWritable(*scene);
        }
        if (reason.empty() && scene == nullptr) {
            reason = "the importer gave no reason";
        }
        if (reason.empty()) {
            const modelstream::ModelTextures textures =
                modelimporthelper::DecodeModelTextures(request.path, *scene, request.images, opener);
            notes = session.notes->Take();
            modelstream::StreamWriter writer(stream);
            modelstream::WriteScene(writer, notes, *scene, textures);
        }
    }
    // The stream is read back as the server will read it (the importer's
    // scene and the images are gone by now): the server charges what that
    // holds before it reads a byte, and a stream it would refuse is this
    // import's failure.
    modelstream::ReadLimits limits;
    limits.maxElements = request.maxElements;
    limits.images = request.images;
    uint64_t heldBytes = 0;
    if (reason.empty() && !HeldBytesOf(stream, limits, heldBytes, reason)) {
        stream.clear();
    }
    if (!reason.empty()) {
        const std::vector<std::string> later = session.notes->Take();
        notes.insert(notes.end(), later.begin(), later.end());
        stream.clear();
        modelstream::StreamWriter writer(stream);
        modelstream::WriteFailure(writer, notes, reason);
        std::string ignored;
        HeldBytesOf(stream, modelstream::ReadLimits(), heldBytes, ignored);
    }
    if (!modelstream::WriteFramed(session.socketFd, stream, heldBytes)) {
        _exit(kExitWriteFailed);
    }
    // What the importer freed goes back to the system once it is much: an
    // idle helper holds little, and the next import starts from about the
    // same limit. Small imports leave their pages for the next one.
    if (mallinfo2().fordblks > kTrimAboveBytes) {
        malloc_trim(0);
    }
    return reason.empty();
}

void* Serve(void* argument) {
    auto& session = *static_cast<Session*>(argument);
    std::string error;
    if (!modelimporthelper::EnterSandbox(error)) {
        std::fprintf(stderr, "dorvale-modelimport: %s\n", error.c_str());
        _exit(kExitBadArguments);
    }
    for (;;) {
        modelstream::Request request;
        bool end = false;
        OwnedDescriptor file;
        if (!modelstream::ReadRequest(session.socketFd, request, end, error, &file)) {
            if (!end) {
                std::fprintf(stderr, "dorvale-modelimport: %s\n", error.c_str());
            }
            _exit(end ? 0 : kExitBadArguments);
        }
        if (request.path.empty()) {
            // Asked whether it is there: an empty stream, at once.
            if (!modelstream::WriteFramed(session.socketFd, std::string(), 0)) {
                _exit(kExitWriteFailed);
            }
            continue;
        }
        session.files->BeginModel(request.path, std::move(file));
#ifdef QV_MODEL_IMPORT_PROBE
        modelimporthelper::Probe(request.path, session.socketFd, session.files->ModelFile());
#endif
        if (!ImportOne(session, request)) {
            _exit(0);
        }
    }
}

[[noreturn]] void OutOfMemory() {
    _exit(kExitOutOfMemory);
}

// Readies the importer, unless the folders are waiting already (a helper
// started for an import at once, whose import pays only for what it needs):
// its code is paged in, and the heap's free end faulted in, large enough for
// that buffer and what an import takes before it (a freed block in the
// middle of the heap would be split by the import's small blocks first).
void MakeReady(int socketFd) {
    pollfd waiting{socketFd, POLLIN, 0};
    if (poll(&waiting, 1, 0) != 0) {
        return;
    }
    PrimeModelReader();
    void* block = std::malloc(kReadyHeapBytes);
    if (block != nullptr) {
        std::memset(block, 0, kReadyHeapBytes);
        // Kept from being optimised away with the block.
        asm volatile("" : : "r"(block) : "memory");
        std::free(block);
    }
}

bool ParseNumber(const char* text, unsigned long long& value) {
    char* end = nullptr;
    errno = 0;
    value = std::strtoull(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && text[0] != '-';
}

// Address-space limits break the sanitizers' shadow memory, which this
// program reserves at start in sanitizer builds.
constexpr bool kCanLimitAddressSpace =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    false;
#else
    true;
#endif

void SetLimit(int resource, rlim_t soft, rlim_t hard) {
    const rlimit limit{soft, hard};
    if (setrlimit(resource, &limit) != 0) {
        perror("dorvale-modelimport: setrlimit");
    }
}

}  // namespace

int main(int argc, char** argv) {
    unsigned long long memoryBytes = 0;
    unsigned long long parentPid = 0;
    if (argc != 3 || !ParseNumber(argv[1], memoryBytes) || !ParseNumber(argv[2], parentPid) || memoryBytes == 0) {
        std::fprintf(stderr, "usage: %s <memory bytes> <parent pid>\n", argc > 0 ? argv[0] : "dorvale-modelimport");
        return kExitBadArguments;
    }
    // Apart from every other process, first: the move needs this process
    // alone in its thread, and clears a parent-death signal set before.
    modelimporthelper::EnterOwnUserNamespace();
    // Ended with the thread that started it; a parent already gone leaves
    // no one to read the result.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (static_cast<unsigned long long>(getppid()) != parentPid) {
        return kExitBadArguments;
    }

    // Descriptors: nothing of the server's stays open; the socket it was
    // given as standard input and output moves aside, and both become
    // /dev/null for anything the importer reads or prints.
    if (close_range(3, ~0U, 0) != 0) {
        perror("dorvale-modelimport: close_range");
        return kExitBadArguments;
    }
    const int socketFd = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (socketFd < 0 || devNull < 0) {
        perror("dorvale-modelimport: descriptors");
        return kExitWriteFailed;
    }
    dup2(devNull, STDIN_FILENO);
    dup2(devNull, STDOUT_FILENO);
    signal(SIGPIPE, SIG_IGN);

    // Limits, before a byte of a model is read: no core files, no files
    // written, few descriptors, and memory (a failed allocation ends the
    // program with its own status).
    SetLimit(RLIMIT_CORE, 0, 0);
    SetLimit(RLIMIT_FSIZE, 0, 0);
    SetLimit(RLIMIT_NOFILE, kMaxOpenFiles, kMaxOpenFiles);
    if (kCanLimitAddressSpace) {
        SetLimit(RLIMIT_AS, memoryBytes, memoryBytes);
    }
    // One heap for the one thread that imports (the main heap, which the
    // allocator asks huge pages for, HelperTunables in the server): a fresh
    // helper's first import faults in a few huge pages, not thousands of
    // small ones.
    mallopt(M_ARENA_MAX, 1);
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHeapBlocksBelowBytes));
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(kTrimAboveBytes));
    mallopt(M_TOP_PAD, static_cast<int>(kHeapSlackBytes));
    // No privileges, and reading confined to the models' folders, before a
    // byte of a model is read and before the importer's thread starts
    // (capabilities and the confinement are each thread's own, and a new
    // thread takes its starter's).
    std::string error;
    if (!modelimporthelper::DropPrivileges(error)) {
        std::fprintf(stderr, "dorvale-modelimport: %s\n", error.c_str());
        return kExitBadArguments;
    }
    // Made ready before a failed allocation ends the program: one that the
    // memory limit refuses here only leaves the importer less ready.
    MakeReady(socketFd);
    std::set_new_handler(OutOfMemory);
    std::vector<std::string> folders;
    std::vector<OwnedDescriptor> folderDescriptors;
    bool end = false;
    if (!modelstream::ReadFolders(socketFd, folders, end, error, &folderDescriptors)) {
        // The end of the input: the server ended a helper it started ahead
        // of need.
        if (!end) {
            std::fprintf(stderr, "dorvale-modelimport: %s\n", error.c_str());
        }
        _exit(end ? 0 : kExitBadArguments);
    }
    bool confine = true;
#ifdef QV_MODEL_IMPORT_PROBE
    confine = !modelimporthelper::ProbeWithoutLandlock();
#endif
    if (confine && !modelimporthelper::ConfineReading(folderDescriptors, error)) {
        std::fprintf(stderr, "dorvale-modelimport: %s\n", error.c_str());
        return kExitBadArguments;
    }

    Session session;
    session.socketFd = socketFd;
    session.files =
        std::make_unique<modelimporthelper::ModelFiles>(socketFd, std::move(folders), std::move(folderDescriptors));
    session.notes = std::make_shared<NoteSink>();
    Logger::Get().Reset(false);
    Logger::Get().SetVerbosity(kLogWarning);
    Logger::Get().AddHandler(session.notes);

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kImportStackBytes);
    pthread_t thread;
    if (pthread_create(&thread, &attributes, Serve, &session) != 0) {
        // Only memory is short when a thread cannot start.
        return kExitOutOfMemory;
    }
    pthread_join(thread, nullptr);
    return kExitWriteFailed;  // Serve ends the program itself
}
