// dorvale-modelimport: reads one model file with the model importer, under
// limits on its memory, processor time and stack, and writes what it read to
// its standard output as a model-import stream. The server starts one per
// model; a file that crashes, hangs or exhausts the importer ends this
// program, never the server.
//
//   dorvale-modelimport <model file> <memory bytes> <processor seconds> <parent pid>
//
// Exit status: 0 when a whole stream was written (the scene, or the reason
// the importer gave for having none), 2 for bad arguments, 3 when the memory
// limit was reached, 4 when the stream could not be written.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <assimp/Importer.hpp>
#include <assimp/scene.h>

#include <dorvalescene/resources/modelimportstream.h>
#include <dorvalescene/resources/modelread.h>
#include <logging/logger.h>

namespace {

using namespace qv;

constexpr int kExitBadArguments = 2;
constexpr int kExitOutOfMemory = 3;
constexpr int kExitWriteFailed = 4;

// The importer's thread: what a loader thread of the server had when the
// importer ran there. Models that nest a few hundred levels deep need far
// less; a file nested past what this holds ends the program with SIGSEGV
// soon, where a larger stack only lets a deep file run longer (some of the
// importer's readers take time by the square of the depth).
constexpr size_t kImportStackBytes = size_t{8} << 20;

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
        return std::move(m_notes);
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_notes;
};

struct ImportJob {
    std::string path;
    int streamFd = -1;
    std::shared_ptr<NoteSink> notes;
    bool written = false;
};

void* RunImport(void* argument) {
    auto& job = *static_cast<ImportJob*>(argument);
    Assimp::Importer importer;
    const aiScene* scene = nullptr;
    std::string reason = ReadModelFile(importer, job.path, scene);
    if (reason.empty()) {
        reason = modelstream::CheckWritable(*scene);
    }
    if (reason.empty() && scene == nullptr) {
        reason = "the importer gave no reason";
    }
    modelstream::StreamWriter writer(job.streamFd);
    job.written = reason.empty() ? modelstream::WriteScene(writer, job.notes->Take(), *scene)
                                 : modelstream::WriteFailure(writer, job.notes->Take(), reason);
    // The imported scene is not freed: the program ends now, and freeing a
    // large one takes longer than the import's own clean-up is worth.
    fflush(stderr);
    _exit(job.written ? 0 : kExitWriteFailed);
}

[[noreturn]] void OutOfMemory() {
    _exit(kExitOutOfMemory);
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
    unsigned long long cpuSeconds = 0;
    unsigned long long parentPid = 0;
    if (argc != 5 || !ParseNumber(argv[2], memoryBytes) || !ParseNumber(argv[3], cpuSeconds) ||
        !ParseNumber(argv[4], parentPid) || memoryBytes == 0 || cpuSeconds == 0) {
        std::fprintf(stderr, "usage: %s <model file> <memory bytes> <processor seconds> <parent pid>\n",
                     argc > 0 ? argv[0] : "dorvale-modelimport");
        return kExitBadArguments;
    }
    // Ended with the thread that started it; a parent already gone leaves
    // no one to read the result.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (static_cast<unsigned long long>(getppid()) != parentPid) {
        return kExitBadArguments;
    }

    // Descriptors: nothing of the server's stays open; the stream keeps the
    // standard output it was given, which becomes /dev/null for anything the
    // importer prints, as standard input is.
    close_range(3, ~0U, 0);
    const int streamFd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (streamFd < 0 || devNull < 0) {
        perror("dorvale-modelimport: descriptors");
        return kExitWriteFailed;
    }
    dup2(devNull, STDIN_FILENO);
    dup2(devNull, STDOUT_FILENO);
    signal(SIGPIPE, SIG_IGN);

    // Limits, before a byte of the model is read: no core files, no files
    // written, processor time, and memory (a failed allocation ends the
    // program with its own status).
    SetLimit(RLIMIT_CORE, 0, 0);
    SetLimit(RLIMIT_FSIZE, 0, 0);
    SetLimit(RLIMIT_CPU, cpuSeconds, cpuSeconds + 1);
    if (kCanLimitAddressSpace) {
        SetLimit(RLIMIT_AS, memoryBytes, memoryBytes);
    }
    std::set_new_handler(OutOfMemory);

    auto notes = std::make_shared<NoteSink>();
    Logger::Get().Reset(false);
    Logger::Get().SetVerbosity(kLogWarning);
    Logger::Get().AddHandler(notes);

    ImportJob job{argv[1], streamFd, notes};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kImportStackBytes);
    pthread_t thread;
    if (pthread_create(&thread, &attributes, RunImport, &job) != 0) {
        // Only memory is short when a thread cannot start.
        return kExitOutOfMemory;
    }
    pthread_join(thread, nullptr);
    return kExitWriteFailed;  // RunImport ends the program itself
}
