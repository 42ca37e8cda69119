// The files a model names outside its folder, in a running server: a
// DorvaleServer whose model-import helper is the probe (a test build that,
// by its model's name, asks the server for files as an importer a hostile
// file took over would), started from a folder of the test's own, and
// dorvale-loadclient loading rooms into it over the stand-in hub. Only the
// regular files of the model's asset pack are granted; every other ask gets
// one line and is not read.
#include <gtest/gtest.h>

#include <json/json.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <dorvaleloaderstestsupport/loadertestsupport.h>
#include <dorvalemodelimporttestsupport/imagefiles.h>
#include <dorvalemodelimporttestsupport/modelfixtures.h>
#include <hubstandin/hubfixture.h>
#include <logging/osservices.h>
#include <utils/process.h>
#include <utils/processfactory.h>
#include <utilstestsupport/testwaits.h>

#include "probeserver.h"
#include "serveroutput.h"
#include "serverprocess.h"

namespace qv::test {
namespace {

// The user a server run by root reads files of in these tests.
constexpr uid_t kOtherUser = 65534;

// A process blocked in its open of the FIFO at path for writing, as a
// program that feeds a FIFO waits for its reader: once a reader opens the
// FIFO it writes one byte and ends (with SIGPIPE, as such a program does,
// when the reader is gone by then).
class BlockedFifoWriter {
public:
    explicit BlockedFifoWriter(const std::string& path) {
        m_pid = fork();
        if (m_pid == 0) {
            signal(SIGPIPE, SIG_DFL);
            const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
            _exit(fd >= 0 && write(fd, "x", 1) == 1 ? 0 : 3);
        }
    }
    ~BlockedFifoWriter() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    BlockedFifoWriter(const BlockedFifoWriter&) = delete;
    BlockedFifoWriter& operator=(const BlockedFifoWriter&) = delete;

    // Whether it waits in its open now (its system call, from /proc); false
    // when it did not get there in time.
    bool WaitBlocked() const {
        return m_pid > 0 && WaitUntil([this] {
                   std::ifstream call("/proc/" + std::to_string(m_pid) + "/syscall");
                   long number = -1;
                   return (call >> number) && number == SYS_openat;
               });
    }

    // Opens the FIFO for reading itself and reads what the writer wrote:
    // "x" when the writer waited in its open until now. A writer let go
    // earlier by another reader wrote to that one (or ended by SIGPIPE):
    // nothing comes here, and how it ended is in ended.
    std::string ReleaseAndRead(const std::string& path, std::string& ended) {
        const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        int status = 0;
        const pid_t pid = std::exchange(m_pid, 0);
        waitpid(pid, &status, 0);
        ended = WIFSIGNALED(status) ? std::string("signal ") + sigabbrev_np(WTERMSIG(status))
                                    : "exit " + std::to_string(WEXITSTATUS(status));
        char byte = 0;
        const bool read = fd >= 0 && ::read(fd, &byte, 1) == 1;
        if (fd >= 0) {
            close(fd);
        }
        return read ? std::string(1, byte) : std::string();
    }

private:
    pid_t m_pid = -1;
};

class ModelFileBrokerEndToEnd : public ProbeServerTest {
protected:
    ModelFileBrokerEndToEnd() : ProbeServerTest("broker") {}

    void Folder(const std::string& name) { ASSERT_EQ(mkdir((m_work + name).c_str(), 0700), 0) << name; }
    void File(const std::string& path, const std::string& text) {
        std::ofstream out(path, std::ios::binary);
        out << text;
        ASSERT_TRUE(out.good()) << path;
    }

    // A room folder name below the work folder whose manifest names
    // models/<model> (a cube unless given): the manifest's path.
    std::string MakeRoom(const std::string& name, const std::string& model, const std::string& text = CubeObj()) {
        EXPECT_EQ(mkdir((m_work + name).c_str(), 0700), 0);
        EXPECT_EQ(mkdir((m_work + name + "/models").c_str(), 0700), 0);
        File(m_work + name + "/models/" + model, text);
        File(m_work + name + "/RoomInfo.json", SimpleRoomManifest({"models/" + model}));
        return m_work + name + "/RoomInfo.json";
    }

    const std::string m_png = MakeImageFile(ImageFileFormat::Png, 2, 1);
};

// Class of fault: whatever path a helper asked, the server granted it when
// the file it opened passed checks of the file alone, and it opened the path
// for reading before it checked it. A probe standing in for a hijacked
// importer of a room's model asks for files in and out of the room's folder
// (the model's pack): the home folder's photo and buffer, another client's
// model folder, another home's hidden folder, the server's data folder, its
// working folder through /proc/self/cwd, the home through /proc/<server
// pid>/root, a climb out of the model's folder, a link out of the pack, a
// FIFO in the pack whose writer waits in its open, and (in a server run by
// root) files of another user. Only the pack's regular files that the
// server's user may read without privileges are granted; each other path
// gets one line and is not read, and the FIFO's writer still waits.
TEST_F(ModelFileBrokerEndToEnd, AHijackedImporterIsGrantedItsPacksFilesAlone) {
    const bool root = geteuid() == 0;
    const std::string home = GetHomeDirectory();
    const std::string room = MakeRoom("pack", "probe-ask.obj");
    const std::string pack = m_work + "pack/";
    for (const char* folder : {"pack/textures", "pack/users", "other", "other/models", "otherhome", "otherhome/.ssh"}) {
        ASSERT_NO_FATAL_FAILURE(Folder(folder));
    }
    for (const std::string& file : {pack + "textures/wood.png", home + "photo.png", home + "data.bin",
                                    m_work + "photo.png", m_work + "other/models/x.png", m_work + "otherhome/.ssh/id.png"}) {
        ASSERT_NO_FATAL_FAILURE(File(file, m_png));
    }
    ASSERT_EQ(symlink("wood.png", (pack + "textures/alias.png").c_str()), 0);
    ASSERT_EQ(symlink("../../photo.png", (pack + "textures/out.png").c_str()), 0);
    ASSERT_EQ(mkfifo((pack + "textures/pipe.png").c_str(), 0600), 0);
    // Another user's files, and a folder of theirs that lets no one in.
    if (root) {
        ASSERT_NO_FATAL_FAILURE(Folder("pack/users/locked"));
        for (const auto& [name, mode] : std::vector<std::pair<std::string, mode_t>>{
                 {"000.png", 0000}, {"0600.png", 0600}, {"0644.png", 0644}, {"locked/in.png", 0644}, {"locked", 0700}}) {
            const std::string path = pack + "users/" + name;
            if (name != "locked") {
                ASSERT_NO_FATAL_FAILURE(File(path, m_png));
            }
            ASSERT_EQ(chown(path.c_str(), kOtherUser, kOtherUser), 0) << path;
            ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
        }
    }
    BlockedFifoWriter writer(pack + "textures/pipe.png");
    ASSERT_TRUE(writer.WaitBlocked()) << "the FIFO's writer did not wait in its open";
    ASSERT_NO_FATAL_FAILURE(StartServer());
    std::string serverData;
    for (const auto& entry : std::filesystem::directory_iterator(m_data + "/textures")) {
        serverData = m_serverFolder + "data/textures/" + entry.path().filename().string();
        break;
    }
    ASSERT_FALSE(serverData.empty());

    struct Case {
        const char* label;
        std::string asked;
        bool granted;
    };
    std::vector<Case> cases = {
        {"the pack's file", pack + "textures/wood.png", true},
        {"the pack's file from the model's folder", "../textures/wood.png", true},
        {"through a link in the pack", pack + "textures/alias.png", true},
        {"the home folder's photo", home + "photo.png", false},
        {"the home folder's buffer", home + "data.bin", false},
        {"another client's model folder", m_work + "other/models/x.png", false},
        {"another home's hidden folder", m_work + "otherhome/.ssh/id.png", false},
        {"the server's data folder", serverData, false},
        {"the working folder through /proc/self/cwd", "/proc/self/cwd/photo.png", false},
        {"the home through /proc/<server pid>/root",
         "/proc/" + std::to_string(m_server->Id()) + "/root" + home + "photo.png", false},
        {"a climb out of the model's folder", pack + "models/../../photo.png", false},
        {"a link out of the pack", pack + "textures/out.png", false},
        {"a FIFO with a writer waiting", pack + "textures/pipe.png", false},
    };
    if (root) {
        cases.push_back({"another user's 000 file", pack + "users/000.png", false});
        cases.push_back({"another user's 0600 file", pack + "users/0600.png", false});
        cases.push_back({"another user's 0644 file", pack + "users/0644.png", true});
        cases.push_back({"in another user's 0700 folder", pack + "users/locked/in.png", false});
    }
    std::string asks;
    for (const Case& c : cases) {
        asks += c.asked + "\n";
    }
    ASSERT_NO_FATAL_FAILURE(File(pack + "models/probe-ask.obj.asks", asks));

    EXPECT_EQ(RunClient("room", room), "loaded\n");
    std::string ended;
    const std::string read = writer.ReleaseAndRead(pack + "textures/pipe.png", ended);
    const std::string output = StopServer();
    int granted = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string probe = "dorvale-modelimport-probe: asked " + c.asked + ": ";
        granted += CountOf(output, probe + "granted, read ") == 1 ? 1 : 0;
        EXPECT_EQ(CountOf(output, probe + (c.granted ? "granted, read " : "refused")), 1u) << output;
        EXPECT_EQ(CountOf(output, "names \"" + c.asked + "\", which is not read: "), c.granted ? 0u : 1u) << output;
    }
    EXPECT_EQ(read, "x") << "the FIFO's writer was let go before the test read it; it ended by " << ended;
    EXPECT_EQ(ended, "exit 0");
    std::printf("[ figures  ] %zu paths asked%s, %d granted, %zu refused; the FIFO's writer still waited: %s\n",
                cases.size(), root ? " (a server run by root)" : "", granted, cases.size() - granted,
                read == "x" ? "yes" : "no");
}

// Class of fault: a plain model (no code at all) whose material library
// names a file by an absolute path outside its pack had it read and shown.
// The room's OBJ names a photo of the home folder and a texture of another
// client's model folder: neither is read, each gets its line naming it and
// saying what to do; with that client's folder in "ModelAssetFolders" its
// texture is read, the photo still not.
TEST_F(ModelFileBrokerEndToEnd, APlainModelNamingAFileOutsideItsPackLoadsWithoutIt) {
    const std::string home = GetHomeDirectory();
    const std::string photo = home + "photo-" + std::to_string(getpid()) + ".png";
    ASSERT_NO_FATAL_FAILURE(File(photo, m_png));
    ASSERT_NO_FATAL_FAILURE(Folder("other"));
    ASSERT_NO_FATAL_FAILURE(File(m_work + "other/stone.png", m_png));
    const std::string room = MakeRoom("plain", "chair.obj",
                                      std::string("mtllib chair.mtl\nusemtl Photo\n") + kTexturedTriangleObj +
                                          "usemtl Stone\nf 3/3 2/2 1/1\n");
    ASSERT_NO_FATAL_FAILURE(File(m_work + "plain/models/chair.mtl", "newmtl Photo\nmap_Kd " + photo +
                                                                     "\nnewmtl Stone\nmap_Kd " + m_work +
                                                                     "other/stone.png\n"));
    const std::string outside = ", which is not read: it lies outside the model's asset pack (\"" + m_work +
                                "plain/models\", \"" + m_work + "plain\"";
    const std::string whatToDo = "; copy it into the model's asset pack, or name its folder in ModelAssetFolders";
    struct Case {
        const char* label;
        Json::Value folders;
        std::vector<std::string> textures;
        std::vector<std::string> refused;
    };
    Json::Value otherFolder(Json::arrayValue);
    otherFolder.append(m_work + "other");
    for (const Case& c : {Case{"the pack alone", Json::Value(Json::arrayValue), {}, {photo, m_work + "other/stone.png"}},
                          Case{"another client's folder added", otherFolder, {"stone.png"}, {photo}}}) {
        SCOPED_TRACE(c.label);
        Json::Value settings(Json::objectValue);
        settings["ModelAssetFolders"] = c.folders;
        ASSERT_NO_FATAL_FAILURE(StartServer(settings));
        EXPECT_EQ(RunClient("room", room), "loaded\n");
        const std::string output = StopServer(true);
        std::vector<std::string> textures;
        for (const std::string& texture : SceneReportNames(output, "Textures")) {
            if (texture == "stone.png" || texture == GetFileName(photo)) {
                textures.push_back(texture);
            }
        }
        EXPECT_EQ(textures, c.textures) << output;
        std::vector<std::string> lines;
        for (const std::string& line : ServerLogLines(output, "WE")) {
            if (line.find("which is not read") != std::string::npos) {
                lines.push_back(line);
            }
        }
        ASSERT_EQ(lines.size(), c.refused.size()) << output;
        for (size_t i = 0; i < lines.size(); ++i) {
            EXPECT_NE(lines[i].find("chair.obj names \"" + c.refused[i] + "\"" + outside), std::string::npos)
                << lines[i];
            EXPECT_NE(lines[i].find(whatToDo), std::string::npos) << lines[i];
        }
        std::printf("[ figures  ] %s: %zu of 2 textures outside the pack read, %zu lines\n", c.label,
                    textures.size(), lines.size());
    }
}

// Class of fault: asks past the bound were each answered and counted, and
// each refused file got a line, up to 257 an import. A probe asks for a
// thousand files that are not there: the server answers the 256 and the
// importer's one more, then ends the helper and fails the model's import;
// the lines of the import are bounded, the rest counted in one line.
TEST_F(ModelFileBrokerEndToEnd, AnImporterThatAsksPastTheBoundIsEnded) {
    const std::string room = MakeRoom("flood", "probe-ask-flood.obj");
    ASSERT_NO_FATAL_FAILURE(StartServer());
    const std::string outcome = RunClient("room", room);
    const std::string output = StopServer();
    EXPECT_NE(outcome.find("the model importer asked for more than 256 files outside the model's folder and was "
                           "ended"),
              std::string::npos)
        << outcome;
    EXPECT_EQ(CountOf(output, "dorvale-modelimport-probe: 257 asks answered"), 1u) << output;
    EXPECT_EQ(CountOf(output, "dorvale-modelimport-probe: 258 asks answered"), 0u) << output;
    const size_t lines = CountOf(output, "\", which is not read: ");
    EXPECT_EQ(lines, 16u) << output;
    EXPECT_EQ(CountOf(output, "probe-ask-flood.obj names 241 more files that are not read"), 1u) << output;
    std::printf("[ figures  ] 1000 asks made, 257 answered, the import failed; %zu lines naming a file, 1 counting "
                "the rest\n",
                lines);
}

}  // namespace
}  // namespace qv::test
