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
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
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
    // What to do, for each: a copy beside the model that the model names;
    // for the file of a folder that can be a pack, that folder named in the
    // setting too (not the home folder).
    const auto whatToDo = [this](const std::string& file) {
        const std::string name = GetFileName(file);
        std::string todo = "; copy it to \"" + m_work + "plain/models/" + name + "\" and have the model name \"" + name +
                           "\" in its place";
        return file.rfind(m_work, 0) == 0 ? todo + ", or add \"" + GetFullFolderPath(GetDirectoryName(file)) +
                                                "\" to ModelAssetFolders in the server's manifest\n"
                                          : todo + "\n";
    };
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
            EXPECT_NE((lines[i] + "\n").find(whatToDo(c.refused[i])), std::string::npos) << lines[i];
        }
        std::printf("[ figures  ] %s: %zu of 2 textures outside the pack read, %zu lines\n", c.label,
                    textures.size(), lines.size());
    }
}

// The parts of text between the quotes that follow each match of before
// (the quoted text as a line gives it: these tests' paths hold no quote or
// backslash).
std::string QuotedAfter(const std::string& text, const std::string& before) {
    const size_t at = text.find(before);
    if (at == std::string::npos) {
        return std::string();
    }
    const size_t start = at + before.size();
    const size_t end = text.find('"', start);
    return end == std::string::npos ? std::string() : text.substr(start, end - start);
}

// Class of fault: a refusal's advice, followed as written, did not make the
// file load: a file copied into the pack was never read (the model still
// named the old path), a ".." path's own folder named in ModelAssetFolders
// was refused again and advised the same, and a model whose pack can never
// hold the file (below the home folder) was advised the setting all the
// same. Models of eight layouts each name a texture the server refuses; the
// test follows each line's advice as it is written (where the line offers
// the setting, that; else the copy it names, or the link's replacement) and
// a fresh server loads every model again with its texture, saying nothing.
TEST_F(ModelFileBrokerEndToEnd, EachRefusalsAdviceFollowedAsWrittenLoadsTheFile) {
    const std::string home = GetHomeDirectory();
    const std::string tag = std::to_string(getpid());
    enum class Follow { kCopy, kSetting, kLink };
    struct Case {
        const char* label;
        std::string model;    // the model's path
        std::string texture;  // the texture file as it lies
        std::string named;    // what the model's library names
        Follow follow;
        bool offersSetting;
    };
    for (const char* folder : {"c1", "c1/models", "c2", "c2/models", "shared2", "c3", "c3/models", "shared3", "c4",
                               "c4/models", "shared4", "c7", "c7/models", "outside7"}) {
        ASSERT_NO_FATAL_FAILURE(Folder(folder));
    }
    const std::string downloads = home + "Downloads-" + tag + "/";
    const std::string pictures = home + "Pictures-" + tag + "/";
    ASSERT_TRUE(MakeDirectory(downloads) && MakeDirectory(pictures));
    const std::vector<Case> cases = {
        {"a file of the home folder, copied", m_work + "c1/models/m.obj", home + "t1-" + tag + ".png",
         home + "t1-" + tag + ".png", Follow::kCopy, false},
        {"a file of another folder, named in the setting", m_work + "c2/models/m.obj", m_work + "shared2/t2.png",
         m_work + "shared2/t2.png", Follow::kSetting, true},
        {"a ../ path out of the pack, its folder named in the setting", m_work + "c3/models/m.obj",
         m_work + "shared3/t3.png", "../../shared3/t3.png", Follow::kSetting, true},
        {"a ../ path out of the pack, copied", m_work + "c4/models/m.obj", m_work + "shared4/t4.png",
         "../../shared4/t4.png", Follow::kCopy, true},
        {"a model below the home folder naming a file of the home folder", downloads + "m5.obj",
         home + "t5-" + tag + ".png", "../t5-" + tag + ".png", Follow::kCopy, false},
        {"a model in the home folder naming a file below it", home + "m6-" + tag + ".obj", pictures + "t6.png",
         "Pictures-" + tag + "/t6.png", Follow::kCopy, false},
        {"a link out of the pack", m_work + "c7/models/m.obj", m_work + "outside7/t7.png", "t7.png", Follow::kLink,
         false},
        {"a hidden file beside a model in the home folder", home + "m8-" + tag + ".obj", home + ".t8-" + tag + ".png",
         ".t8-" + tag + ".png", Follow::kCopy, false},
    };
    ASSERT_EQ(symlink("../../outside7/t7.png", (m_work + "c7/models/t7.png").c_str()), 0);
    const auto library = [](const Case& c) { return c.model.substr(0, c.model.size() - 4) + ".mtl"; };
    for (const Case& c : cases) {
        ASSERT_NO_FATAL_FAILURE(File(c.texture, m_png));
        ASSERT_NO_FATAL_FAILURE(File(library(c), "newmtl T\nmap_Kd " + c.named + "\n"));
        ASSERT_NO_FATAL_FAILURE(File(c.model, "mtllib " + GetFileName(library(c)) + "\nusemtl T\n" +
                                                  std::string(kTexturedTriangleObj)));
    }

    ASSERT_NO_FATAL_FAILURE(StartServer());
    for (const Case& c : cases) {
        EXPECT_EQ(RunClient("model", c.model), "loaded\n") << c.label;
    }
    const std::string refused = StopServer();
    // Each line followed as written; the textures the models name then.
    Json::Value folders(Json::arrayValue);
    std::vector<std::string> textures;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string line;
        for (const std::string& logged : ServerLogLines(refused, "WE")) {
            if (logged.find("Model " + c.model + " names \"") != std::string::npos &&
                logged.find("\", which is not read: ") != std::string::npos) {
                line = logged;
            }
        }
        ASSERT_FALSE(line.empty()) << refused;
        const std::string setting = QuotedAfter(line, "or add \"");
        EXPECT_EQ(!setting.empty(), c.offersSetting) << line;
        std::printf("[ advice   ] %s: %s\n", c.label, line.substr(line.find("which is not read: ")).c_str());
        if (c.follow == Follow::kSetting) {
            ASSERT_FALSE(setting.empty()) << line;
            folders.append(setting);
            textures.push_back(GetFileName(c.texture));
        } else if (c.follow == Follow::kLink) {
            const std::string link = QuotedAfter(line, "the link \"");
            ASSERT_NE(line.find("replace the link by a copy of what it leads to"), std::string::npos) << line;
            ASSERT_FALSE(link.empty()) << line;
            ASSERT_EQ(unlink(link.c_str()), 0) << link;
            ASSERT_NO_FATAL_FAILURE(File(link, m_png));
            textures.push_back(GetFileName(link));
        } else {
            const std::string copy = QuotedAfter(line, "copy it to \"");
            const std::string name = QuotedAfter(line, "and have the model name \"");
            ASSERT_FALSE(copy.empty() || name.empty()) << line;
            ASSERT_NO_FATAL_FAILURE(File(copy, m_png));
            ASSERT_NO_FATAL_FAILURE(File(library(c), "newmtl T\nmap_Kd " + name + "\n"));
            textures.push_back(name);
        }
    }
    Json::Value settings(Json::objectValue);
    settings["ModelAssetFolders"] = folders;
    ASSERT_NO_FATAL_FAILURE(StartServer(settings));
    for (const Case& c : cases) {
        EXPECT_EQ(RunClient("model", c.model), "loaded\n") << c.label;
    }
    const std::string loaded = StopServer(true);
    const std::vector<std::string> reported = SceneReportNames(loaded, "Textures");
    size_t found = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].label);
        const bool there = std::count(reported.begin(), reported.end(), textures[i]) == 1;
        EXPECT_TRUE(there) << textures[i] << "\n" << loaded;
        found += there ? 1 : 0;
    }
    EXPECT_EQ(CountOf(loaded, ", which is not read: "), 0u) << loaded;
    std::printf("[ figures  ] %zu refusals followed as their lines say: %zu textures loaded after, %zu lines\n",
                cases.size(), found, CountOf(loaded, ", which is not read: "));
}

// Class of fault: a plain model saved straight into the home folder read
// anything below it (its pictures, ~/.ssh, another room's unpacked files),
// where the same model in ~/Downloads read none of them: the helper opened a
// file below its own folder itself, and no pack rule applied. A model in the
// home folder and one in ~/.config/qvhvx name three such files and one
// texture beside them: the texture beside loads, and each of the three gets
// its line and is not read.
TEST_F(ModelFileBrokerEndToEnd, AModelWhoseFolderCanBeNoPackReadsNothingBelowIt) {
    const std::string home = GetHomeDirectory();
    const std::string rooms = home + ".config/qvhvx/";
    ASSERT_TRUE(MakeDirectory(home + ".config") && MakeDirectory(rooms));
    struct Place {
        const char* label;
        std::string folder;  // with a trailing separator
        const char* notAPack;
    };
    const std::string stem = standin::test::UniqueName("m");
    const std::string otherRoom = "OtherRoom-" + stem;
    ASSERT_TRUE(MakeDirectory(rooms + otherRoom));
    ASSERT_NO_FATAL_FAILURE(File(rooms + otherRoom + "/c.png", m_png));
    for (const Place& place : {Place{"the home folder", home, "a home folder"},
                               Place{"the folder room archives unpack into", rooms,
                                     "the folder room archives unpack into"}}) {
        SCOPED_TRACE(place.label);
        const std::string f = place.folder;
        const std::string pictures = "Pictures-" + stem;
        const std::string ssh = ".ssh-" + stem;
        ASSERT_TRUE(MakeDirectory(f + pictures) && MakeDirectory(f + ssh));
        ASSERT_NO_FATAL_FAILURE(File(f + pictures + "/a.png", m_png));
        ASSERT_NO_FATAL_FAILURE(File(f + ssh + "/b.png", m_png));
        ASSERT_NO_FATAL_FAILURE(File(f + stem + "-beside.png", m_png));
        // Another room's file: from the home folder through .config, from
        // the rooms' folder straight below it.
        const std::string another = (f == home ? ".config/qvhvx/" : "") + otherRoom + "/c.png";
        const std::vector<std::string> below = {pictures + "/a.png", ssh + "/b.png", another};
        std::string library = "newmtl Beside\nmap_Kd " + stem + "-beside.png\n";
        std::string uses = "usemtl Beside\nf 1/1 2/2 3/3\n";
        for (size_t i = 0; i < below.size(); ++i) {
            library += "newmtl Below" + std::to_string(i) + "\nmap_Kd " + below[i] + "\n";
            uses += "usemtl Below" + std::to_string(i) + "\nf 3/3 2/2 1/1\n";
        }
        ASSERT_NO_FATAL_FAILURE(File(f + stem + ".mtl", library));
        ASSERT_NO_FATAL_FAILURE(File(f + stem + ".obj", "mtllib " + stem + ".mtl\n" + kTexturedTriangleObj + uses));
        ASSERT_NO_FATAL_FAILURE(StartServer());
        EXPECT_EQ(RunClient("model", f + stem + ".obj"), "loaded\n");
        const std::string output = StopServer(true);
        std::vector<std::string> textures;
        for (const std::string& texture : SceneReportNames(output, "Textures")) {
            if (texture.size() > 4 && texture.compare(texture.size() - 4, 4, ".png") == 0) {
                textures.push_back(texture);
            }
        }
        EXPECT_EQ(textures, std::vector<std::string>{stem + "-beside.png"}) << output;
        size_t lines = 0;
        for (const std::string& named : below) {
            SCOPED_TRACE(named);
            const size_t count = CountOf(output, "names \"" + f + named +
                                                     "\", which is not read: it lies in a folder below \"" +
                                                     GetFullFolderPath(f) + "\", where the model lies, which is no "
                                                     "asset pack (" + place.notAPack + ")");
            EXPECT_EQ(count, 1u) << output;
            lines += count;
        }
        EXPECT_EQ(CountOf(output, ", which is not read: "), below.size()) << output;
        const size_t readBelow = static_cast<size_t>(std::count_if(
            textures.begin(), textures.end(),
            [](const std::string& texture) { return texture == "a.png" || texture == "b.png" || texture == "c.png"; }));
        std::printf("[ figures  ] a model in %s: %zu of %zu files below it read, %zu lines; the texture beside it "
                    "read: %s\n",
                    place.label, readBelow, below.size(), lines,
                    std::count(textures.begin(), textures.end(), stem + "-beside.png") == 1 ? "yes" : "no");
    }
}

// Class of fault: a folder every user may write (/tmp and its like) was the
// pack of a model lying one level below it, so /tmp/x/m.obj was granted
// another user's /tmp/otheruser/shared.png. In such a folder, sticky or
// not, a model one level below reads its own folder's files (beside it and
// below) and nothing of its neighbours'; a model lying in the folder itself
// reads only the file beside it that it names.
TEST_F(ModelFileBrokerEndToEnd, AFolderEveryUserMayWriteIsNoPack) {
    for (const mode_t mode : {mode_t{0777}, mode_t{01777}}) {
        SCOPED_TRACE(mode);
        const std::string name = "everyone" + std::to_string(mode);
        for (const std::string& folder : {name, name + "/x", name + "/x/textures", name + "/otheruser"}) {
            ASSERT_NO_FATAL_FAILURE(Folder(folder));
        }
        ASSERT_EQ(chmod((m_work + name).c_str(), mode), 0);
        const std::string everyone = m_work + name + "/";
        for (const char* texture : {"x/beside.png", "x/textures/below.png", "otheruser/shared.png", "top.png"}) {
            ASSERT_NO_FATAL_FAILURE(File(everyone + texture, m_png));
        }
        const auto model = [this](const std::string& stem, const std::vector<std::string>& named) {
            std::string library;
            std::string uses;
            for (size_t i = 0; i < named.size(); ++i) {
                library += "newmtl T" + std::to_string(i) + "\nmap_Kd " + named[i] + "\n";
                uses += "usemtl T" + std::to_string(i) + "\nf 1/1 2/2 3/3\n";
            }
            File(stem + ".mtl", library);
            File(stem + ".obj", "mtllib " + GetFileName(stem) + ".mtl\n" + kTexturedTriangleObj + uses);
        };
        ASSERT_NO_FATAL_FAILURE(model(everyone + "x/m", {"beside.png", "textures/below.png", "../otheruser/shared.png"}));
        ASSERT_NO_FATAL_FAILURE(model(everyone + "top", {"top.png", "x/textures/below.png"}));
        ASSERT_NO_FATAL_FAILURE(StartServer());
        EXPECT_EQ(RunClient("model", everyone + "x/m.obj"), "loaded\n");
        EXPECT_EQ(RunClient("model", everyone + "top.obj"), "loaded\n");
        const std::string output = StopServer(true);
        std::vector<std::string> textures;
        for (const std::string& texture : SceneReportNames(output, "Textures")) {
            if (texture.size() > 4 && texture.compare(texture.size() - 4, 4, ".png") == 0) {
                textures.push_back(texture);
            }
        }
        std::sort(textures.begin(), textures.end());
        // below.png once: the model in x reads it, the one above does not.
        EXPECT_EQ(textures, (std::vector<std::string>{"below.png", "beside.png", "top.png"})) << output;
        const std::vector<std::string> lines = {
            "x/m.obj names \"" + everyone + "x/../otheruser/shared.png\", which is not read: it lies outside the "
            "model's asset pack (\"" + everyone + "x\")",
            "top.obj names \"" + everyone + "x/textures/below.png\", which is not read: it lies in a folder below \"" +
                m_work + name + "\", where the model lies, which is no asset pack (a folder every user may write)"};
        for (const std::string& line : lines) {
            EXPECT_EQ(CountOf(output, line), 1u) << line << "\n" << output;
        }
        EXPECT_EQ(CountOf(output, ", which is not read: "), lines.size()) << output;
        std::string read;
        for (const std::string& texture : textures) {
            read += (read.empty() ? "" : " ") + texture;
        }
        std::printf("[ figures  ] a folder of mode %04o: textures read: %s (of beside.png, below.png, top.png and "
                    "another's shared.png), %zu lines\n",
                    static_cast<unsigned>(mode), read.c_str(), CountOf(output, ", which is not read: "));
    }
}

// Class of fault: the pack's folders but the model's own were opened by
// name at the import's first ask, so a process that exchanged the folder
// above the model's for a link between the load's start and that ask had
// the link's folder granted. The server is held (a test seam: a test point
// held through files) after its load opened the model and before the
// helper's first ask; the pack's folder is exchanged for a link to another
// folder of pictures meanwhile. Nothing of that folder is granted; the pack
// as the load opened it still grants its own file.
TEST_F(ModelFileBrokerEndToEnd, APackFolderExchangedForALinkAfterTheLoadStartsGrantsNothingOutside) {
    for (const char* folder : {"pack", "pack/models", "pack/textures", "pictures", "pictures/textures", "hold"}) {
        ASSERT_NO_FATAL_FAILURE(Folder(folder));
    }
    const std::string pack = m_work + "pack/";
    ASSERT_NO_FATAL_FAILURE(File(pack + "textures/wood.png", m_png));
    ASSERT_NO_FATAL_FAILURE(File(m_work + "pictures/secret.png", m_png));
    ASSERT_NO_FATAL_FAILURE(File(m_work + "pictures/textures/photo.png", m_png));
    struct Case {
        std::string asked;
        bool granted;
    };
    const std::vector<Case> cases = {{pack + "textures/wood.png", true},
                                     {pack + "secret.png", false},
                                     {pack + "textures/photo.png", false},
                                     {"../secret.png", false},
                                     {"../textures/photo.png", false}};
    // The asks lie in the model file itself: its folder's name leads
    // elsewhere by the time the helper reads them.
    std::string model = CubeObj();
    for (const Case& c : cases) {
        model += "#ask " + c.asked + "\n";
    }
    ASSERT_NO_FATAL_FAILURE(File(pack + "models/probe-ask.obj", model));
    const std::string hold = m_work + "hold/";
    ASSERT_NO_FATAL_FAILURE(StartServer(Json::Value(Json::objectValue), {},
                                        {"QV_TEST_HOLD_START_AT=modelimport.request", "QV_TEST_HOLD_DIR=" + hold}));
    Process client = StartClient("model", pack + "models/probe-ask.obj");
    ASSERT_TRUE(WaitUntil([&hold] { return FileExists(hold + "held"); })) << "the load was not held";
    ASSERT_EQ(rename((m_work + "pack").c_str(), (m_work + "pack-moved").c_str()), 0);
    ASSERT_EQ(symlink((m_work + "pictures").c_str(), (m_work + "pack").c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(File(hold + "release", ""));
    EXPECT_EQ(FinishClient(client), "loaded\n");
    const std::string output = StopServer();
    int outside = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked);
        const std::string probe = "dorvale-modelimport-probe: asked " + c.asked + ": ";
        EXPECT_EQ(CountOf(output, probe + (c.granted ? "granted, read " : "refused")), 1u) << output;
        outside += !c.granted && CountOf(output, probe + "granted, read ") > 0 ? 1 : 0;
    }
    unlink((m_work + "pack").c_str());
    rename((m_work + "pack-moved").c_str(), (m_work + "pack").c_str());
    std::printf("[ figures  ] the pack's folder exchanged for a link after the load started: %d of %zu files of the "
                "link's folder granted, the pack's own file granted: %s\n",
                outside, cases.size() - 1,
                CountOf(output, "asked " + pack + "textures/wood.png: granted") == 1 ? "yes" : "no");
}

// A FUSE mount of a folder's files (dorvale-testfs) whose process the test
// stops, as a network mount that stops answering: every look-up there then
// waits until the process is continued or the mount goes. Its end continues
// the process, ends it and takes the mount away.
class StoppableMount {
public:
    // Mounts the regular files of source at mount; false where the machine
    // allows no FUSE mount (no /dev/fuse, no right to mount).
    bool Mount(const std::string& source, const std::string& mount) {
        m_mount = mount;
        int out[2] = {-1, -1};
        if (pipe2(out, O_CLOEXEC) != 0) {
            return false;
        }
        m_pid = fork();
        if (m_pid == 0) {
            dup2(out[1], STDOUT_FILENO);
            execl(TESTFS_PATH, TESTFS_PATH, source.c_str(), mount.c_str(), static_cast<char*>(nullptr));
            _exit(3);
        }
        close(out[1]);
        char said[16] = {};
        const ssize_t got = m_pid > 0 ? read(out[0], said, sizeof(said) - 1) : -1;
        close(out[0]);
        return got > 0 && std::string(said) == "mounted\n";
    }
    void Stop() { kill(m_pid, SIGSTOP); }
    void Continue() { kill(m_pid, SIGCONT); }
    ~StoppableMount() {
        if (m_pid > 0) {
            kill(m_pid, SIGCONT);
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        if (!m_mount.empty()) {
            umount2(m_mount.c_str(), MNT_DETACH);
        }
    }

private:
    pid_t m_pid = -1;
    std::string m_mount;
};

// The threads of process pid that wait in a look-up of a file by name (an
// open or a status), as a thread on a file system that does not answer
// does; the server's other threads wait in futexes, polls and reads.
size_t ThreadsInALookUp(pid_t pid) {
    static constexpr long kLookUps[] = {SYS_open, SYS_stat, SYS_lstat, SYS_openat, SYS_newfstatat, SYS_statx,
                                        SYS_openat2, SYS_readlinkat};
    size_t waiting = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream call(task.path() / "syscall");
        long number = -1;
        if ((call >> number) && std::find(std::begin(kLookUps), std::end(kLookUps), number) != std::end(kLookUps)) {
            ++waiting;
        }
    }
    return waiting;
}

// How a model's file system stops answering: a FUSE mount whose process is
// stopped, where the machine allows one; and, on every machine, a test seam
// (a test point held through files) in the look-up itself.
enum class Unanswered { kStoppedMount, kHeldLookUp };

void PrintTo(Unanswered unanswered, std::ostream* out) {
    *out << (unanswered == Unanswered::kStoppedMount ? "a stopped mount" : "a held look-up");
}

class HungModelEndToEnd : public ModelFileBrokerEndToEnd, public ::testing::WithParamInterface<Unanswered> {};

// Class of fault: before the bounded open, a load's thread looked its
// model's path up (the file key's stat, the folder names, the check for the
// server's own files) with no bound, and a cancel did not reach it: a model
// on a FUSE mount whose daemon was stopped held its load for ever, and 10 s
// after its cancel. A room naming a model there ends its load at the
// look-up's bound, saying so; a second room naming another model there,
// cancelled by a clear while its look-up waits, ends at once, well before
// that bound.
TEST_P(HungModelEndToEnd, AModelThatDoesNotAnswerFailsAtItsBoundAndItsCancelEndsIt) {
    const bool mounted = GetParam() == Unanswered::kStoppedMount;
    for (const char* folder : {"files", "hung", "hung/mnt", "hold"}) {
        ASSERT_NO_FATAL_FAILURE(Folder(folder));
    }
    ASSERT_NO_FATAL_FAILURE(File(m_work + "files/m.obj", CubeObj()));
    ASSERT_NO_FATAL_FAILURE(File(m_work + "files/n.obj", CubeObj()));
    StoppableMount mount;
    std::string models = m_work + "files/";
    if (mounted) {
        if (!mount.Mount(m_work + "files", m_work + "hung/mnt")) {
            GTEST_SKIP() << "this machine allows no FUSE mount here: the held look-up stands in";
        }
        models = "mnt/";
    } else {
        models = "../files/";
    }
    ASSERT_NO_FATAL_FAILURE(File(m_work + "hung/a.json", SimpleRoomManifest({models + "m.obj"})));
    ASSERT_NO_FATAL_FAILURE(File(m_work + "hung/b.json", SimpleRoomManifest({models + "n.obj"})));
    const std::string hold = m_work + "hold/";
    // The look-up of a model that is not the server's own, held.
    const std::vector<std::string> held = {"QV_TEST_HOLD_START_AT=modelimport.identify", "QV_TEST_HOLD_DIR=" + hold};
    using Clock = std::chrono::steady_clock;
    const auto msSince = [](Clock::time_point start) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    };

    // A room of a model that does not answer: its load ends at the bound.
    ASSERT_NO_FATAL_FAILURE(StartServer(Json::Value(Json::objectValue), {}, mounted ? std::vector<std::string>{} : held));
    if (mounted) {
        mount.Stop();
    }
    Clock::time_point start = Clock::now();
    const std::string first = RunClient("room", m_work + "hung/a.json");
    const int64_t firstMs = msSince(start);
    const std::string took = "the file's look-up took longer than ";
    const size_t at = first.find(took);
    ASSERT_NE(at, std::string::npos) << first;
    const int64_t boundMs = std::stoll(first.substr(at + took.size()));
    EXPECT_NE(first.find(" ms (its file system does not answer); check the mount it lies on"), std::string::npos)
        << first;
    EXPECT_GE(firstMs, boundMs);
    if (!mounted) {
        ASSERT_NO_FATAL_FAILURE(File(hold + "release", ""));
        StopServer();
        for (const char* file : {"held", "release"}) {
            std::remove((hold + file).c_str());
        }
        ASSERT_NO_FATAL_FAILURE(StartServer(Json::Value(Json::objectValue), {}, held));
    }

    // Another room's model, its look-up waiting: the clear ends the load at
    // once.
    const size_t waitingBefore = mounted ? ThreadsInALookUp(ServerPid()) : 0;
    Process client = StartClient("room", m_work + "hung/b.json");
    ASSERT_TRUE(WaitUntil([&] {
        return mounted ? ThreadsInALookUp(ServerPid()) > waitingBefore : FileExists(hold + "held");
    })) << "the second room's look-up did not wait";
    start = Clock::now();
    EXPECT_EQ(RunClient("clear", ""), "cleared\n");
    const std::string second = FinishClient(client);
    const int64_t secondMs = msSince(start);
    EXPECT_LT(secondMs, boundMs) << second;
    EXPECT_EQ(second.find(took), std::string::npos) << second;
    // The waiting look-ups answered before the server ends: a leak check at
    // its exit stops every thread first, and one waiting on the stopped
    // mount would never stop.
    if (mounted) {
        mount.Continue();
    } else {
        ASSERT_NO_FATAL_FAILURE(File(hold + "release", ""));
    }
    StopServer();
    std::printf("[ figures  ] %s: the room load ended %lld ms after it began (the look-up's bound %lld ms); the other "
                "ended %lld ms after its clear\n",
                mounted ? "a stopped FUSE mount" : "a held look-up", static_cast<long long>(firstMs),
                static_cast<long long>(boundMs), static_cast<long long>(secondMs));
}

INSTANTIATE_TEST_SUITE_P(Unanswered, HungModelEndToEnd,
                         ::testing::Values(Unanswered::kStoppedMount, Unanswered::kHeldLookUp),
                         [](const ::testing::TestParamInfo<Unanswered>& info) {
                             return info.param == Unanswered::kStoppedMount ? "StoppedMount" : "HeldLookUp";
                         });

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
