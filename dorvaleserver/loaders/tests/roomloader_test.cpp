// The room loader against real files and the real unzip program: the kinds
// of room files, what a refused or broken room leaves, archive unpacking and
// its guards, and the deprecated room format.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <json/value.h>

#include <sparsedeviceevents.pb.h>

#include <utils/osutils.h>

#include <dorvalescene/core/nodebase.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/core/scenegraph.h>
#include <dorvalescene/nodes/lightnode.h>
#include <dorvalescene/nodes/meshnode.h>
#include <dorvalescene/resources/mesh.h>
#include <dorvaleloaders/extractionlock.h>
#include <dorvaleloaders/loadermanager.h>

#include <dorvaleloaderstestsupport/loadertestsupport.h>

namespace qv {
namespace {

using test::LoaderBench;
using test::TempDirectory;
using test::WriteTextFile;

const std::string kRoomEvent = sd::RoomLoadCompletedEvent().GetTypeName();

std::vector<sd::RoomLoadCompletedEvent> RoomEvents(LoaderBench& bench) {
    std::vector<sd::RoomLoadCompletedEvent> events;
    for (const std::string& payload : bench.Events().Payloads(kRoomEvent)) {
        events.emplace_back();
        events.back().ParseFromString(payload);
    }
    return events;
}

std::shared_ptr<NodeBase> FindRoot(Scene& scene, const std::string& name) {
    const auto listed = scene.GetRoomSceneGraph()->GetTopLevelNodes();
    for (const std::weak_ptr<NodeBase>& weak : *listed) {
        std::shared_ptr<NodeBase> node = weak.lock();
        if (node && node->GetName() == name) {
            return node;
        }
    }
    return nullptr;
}

size_t ChildCount(const std::shared_ptr<NodeBase>& node) {
    return node->GetChildren()->size();
}

std::shared_ptr<NodeBase> Child(const std::shared_ptr<NodeBase>& node, size_t index) {
    NodeListPtr children = node->GetChildren();
    return index < children->size() ? (*children)[index].lock() : nullptr;
}

// An executable shell script in dir.
std::string WriteScript(const TempDirectory& dir, const std::string& name, const std::string& body) {
    const std::string path = dir.Path(name);
    WriteTextFile(path, "#!/bin/sh\n" + body + "\n");
    chmod(path.c_str(), 0755);
    return path;
}

// The whole of a file; false when it cannot be read.
bool ReadTextFile(const std::string& path, std::string& outText) {
    std::ifstream file(path, std::ios::binary);
    outText.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return static_cast<bool>(file) || file.eof();
}

// Unzip settings of a test's own: a stand-in program and a time limit (0:
// the default).
struct UnzipOverride {
    UnzipOverride(const std::string& program, int64_t timeoutMs) {
        settings.SetProgram(program);
        settings.SetTimeoutMs(timeoutMs);
    }
    UnzipSettings settings;
};

// ---- Kinds of room files --------------------------------------------------------

struct RoomCase {
    const char* label;
    const char* fileName;  // in the case's directory
    // What the file holds: "room" a good archive, "manifest" a deprecated
    // manifest beside its model, "session" a session manifest, "text" plain
    // text, "truncated" half an archive, "noinfo" an archive without
    // RoomInfo.json, "badtype" an unknown ManifestType, "badjson" broken
    // JSON, "" no file.
    const char* contents;
    bool started;                    // LoadRoom's answer
    std::optional<bool> eventResult; // the completion event, when one comes
    const char* error;               // a fragment of the recorded errors
};

const RoomCase kRoomCases[] = {
    {"room archive", "Office.room", "room", true, true, ""},
    {"zip archive", "Office.zip", "room", true, true, ""},
    {"archive with two dots", "Office.old.room", "room", true, true, ""},
    {"manifest", "RoomInfo.json", "manifest", true, true, ""},
    // Read on the load's thread: refused there, with the event.
    {"session without RootPath", "Saved.session", "session", true, false, "RootPath field is required"},
    {"bad extension", "notes.txt", "text", false, std::nullopt, "invalid room file extension"},
    {"missing file", "Missing.room", "", false, std::nullopt, "no room file at"},
    {"name without a stem", ".room", "room", false, std::nullopt, "no extraction folder"},
    {"truncated archive", "Broken.room", "truncated", true, false, "Failed to unpack room archive"},
    {"archive without RoomInfo.json", "Empty.room", "noinfo", true, false, "/RoomInfo.json does not exist"},
    {"unknown manifest type", "Odd.json", "badtype", true, false, "Invalid manifest type Garbage"},
    {"broken JSON", "Broken.json", "badjson", true, false,
     "Failed to load room, {dir}Broken.json is not valid JSON: Line 1, Column 13: "},
    // An archive's name ends with its extension.
    {"archive extension before a manifest's", "Office.room.json", "manifest", true, true, ""},
    {"archive extension before another", "notes.zip.txt", "text", false, std::nullopt, "invalid room file extension"},
};

void WriteCase(const TempDirectory& dir, const RoomCase& c) {
    const std::string contents = c.contents;
    const std::string path = dir.Path(c.fileName);
    if (contents == "room") {
        ASSERT_TRUE(test::WriteRoomArchive(path, test::SimpleRoomManifest({"cube.obj"}), {"cube.obj"}));
    } else if (contents == "manifest") {
        ASSERT_TRUE(WriteTextFile(path, test::SimpleRoomManifest({"cube.obj"})));
        ASSERT_TRUE(WriteTextFile(dir.Path("cube.obj"), test::CubeObj()));
    } else if (contents == "session") {
        ASSERT_TRUE(WriteTextFile(path, R"({"ManifestType": "Session", "Version": 2})"));
    } else if (contents == "text") {
        ASSERT_TRUE(WriteTextFile(path, "not a room"));
    } else if (contents == "truncated") {
        test::ZipWriter zip;
        zip.AddFile("RoomInfo.json", test::SimpleRoomManifest({"cube.obj"}));
        zip.AddFile("cube.obj", test::CubeObj());
        const std::string bytes = zip.Bytes();
        ASSERT_TRUE(WriteTextFile(path, bytes.substr(0, bytes.size() / 2)));
    } else if (contents == "noinfo") {
        test::ZipWriter zip;
        zip.AddFile("cube.obj", test::CubeObj());
        ASSERT_TRUE(zip.Write(path));
    } else if (contents == "badtype") {
        ASSERT_TRUE(WriteTextFile(path, R"({"ManifestType": "Garbage"})"));
    } else if (contents == "badjson") {
        ASSERT_TRUE(WriteTextFile(path, R"({"lights": [)"));
    }
}

TEST(RoomLoader, EachKindOfRoomFileLoadsOrFailsClearlyLeavingTheSceneAlone) {
    for (const RoomCase& c : kRoomCases) {
        SCOPED_TRACE(c.label);
        TempDirectory dir;
        WriteCase(dir, c);
        LoaderBench bench;
        bench.AddMarker();
        LoaderManager& loaders = bench.Loaders();
        const std::string path = dir.Path(c.fileName);

        EXPECT_EQ(loaders.GetRoomLoader().LoadRoom(path, &bench.Server(), Uuid(), true, true), c.started);
        ASSERT_TRUE(bench.WaitIdle());
        const std::string errors = loaders.TakeLoadErrors();
        std::vector<sd::RoomLoadCompletedEvent> events = RoomEvents(bench);
        if (!c.eventResult) {
            EXPECT_TRUE(events.empty());
        } else {
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].path(), path);
            EXPECT_EQ(events[0].success(), *c.eventResult);
        }
        std::string error = c.error;
        if (const size_t at = error.find("{dir}"); at != std::string::npos) {
            error.replace(at, 5, dir.Path(""));
        }
        EXPECT_NE(errors.find(error), std::string::npos) << errors;
        if (c.eventResult.value_or(false)) {
            EXPECT_TRUE(errors.empty()) << errors;
            // Cleared, then filled: the room node holds the object.
            EXPECT_FALSE(bench.HasMarker());
            std::shared_ptr<NodeBase> room = FindRoot(bench.GetScene(), RemoveFileExtension(c.fileName));
            ASSERT_NE(room, nullptr);
            ASSERT_EQ(ChildCount(room), 1u);
            EXPECT_EQ(Child(room, 0)->GetName(), "Object0");
        } else {
            EXPECT_TRUE(bench.HasMarker()) << "a refused or broken room touched the scene";
        }
    }
}

// A room file, or a manifest a room manifest includes, that is a FIFO nobody
// writes, a device or a directory held the load for ever (still loading, no
// answer). A room file is now refused at once with an error naming why; an
// include fails the load, which ends at once with its failed event. Either
// way nothing is left loading and the scene is as it was.
TEST(RoomLoader, RoomFilesAndIncludesThatAreNotRegularFilesAreRefused) {
    for (const std::string& kind : test::SpecialFileKinds()) {
        for (const char* name : {"r.json", "r.room", "r.session", "included"}) {
            SCOPED_TRACE(kind + " as " + name);
            TempDirectory dir;
            std::string path = dir.Path(name);
            std::string reason = "is not a regular file";
            const bool included = std::string(name) == "included";
            if (included) {
                path = dir.Path("r.json");
                ASSERT_TRUE(WriteTextFile(path, R"({"Includes": ["p.json"]})"));
                ASSERT_TRUE(test::MakeSpecialFile(dir.Path("p.json"), kind));
                // Named, whatever is said of it (a folder is not found).
                reason = "p.json";
            } else {
                ASSERT_TRUE(test::MakeSpecialFile(path, kind));
            }
            LoaderBench bench;
            bench.AddMarker();
            LoaderManager& loaders = bench.Loaders();
            EXPECT_EQ(loaders.GetRoomLoader().LoadRoom(path, &bench.Server(), Uuid(), true, true), included);
            if (included) {
                EXPECT_TRUE(bench.Events().WaitFor(kRoomEvent, 1, 10000));
                ASSERT_TRUE(bench.WaitIdle());
            }
            EXPECT_FALSE(loaders.IsLoading());
            const std::string errors = loaders.TakeLoadErrors();
            EXPECT_NE(errors.find(reason), std::string::npos) << errors;
            EXPECT_TRUE(bench.HasMarker());
            const std::vector<sd::RoomLoadCompletedEvent> events = RoomEvents(bench);
            ASSERT_EQ(events.size(), included ? 1u : 0u);
            if (included) {
                EXPECT_FALSE(events[0].success());
            }
        }
    }
}

TEST(RoomLoader, AddRoomKeepsTheSceneAndArchivesUnpackByTheirNameUpToTheFirstDot) {
    TempDirectory dir;
    const std::string path = dir.Path("Lobby.v2.zip");
    ASSERT_TRUE(test::WriteRoomArchive(path, test::SimpleRoomManifest({"a.obj", "b.obj"}), {"a.obj", "b.obj"}));
    LoaderBench bench;
    bench.AddMarker();
    const Uuid id = NodeBase::GetNewID();
    ASSERT_TRUE(bench.Loaders().GetRoomLoader().LoadRoom(path, &bench.Server(), id, false, false));
    EXPECT_TRUE(bench.HasMarker());
    std::shared_ptr<NodeBase> room = bench.GetScene().GetNode(id).lock();
    ASSERT_NE(room, nullptr);
    EXPECT_EQ(room->GetName(), "Lobby.v2");
    EXPECT_EQ(ChildCount(room), 2u);
    EXPECT_TRUE(FileExists(test::LoaderTestHome() + ".config/qvhvx/Lobby/RoomInfo.json"));

    std::string folder;
    EXPECT_TRUE(RoomLoader::GetExtractionPath("/x/Office.old.room", folder));
    EXPECT_EQ(folder, test::LoaderTestHome() + ".config/qvhvx/Office/");
    EXPECT_FALSE(RoomLoader::GetExtractionPath("", folder));
    EXPECT_FALSE(RoomLoader::GetExtractionPath("/x/notes.txt", folder));
    EXPECT_FALSE(RoomLoader::GetExtractionPath("/x/.room", folder));
    EXPECT_EQ(folder, "");
}

// ---- Archive unpacking ----------------------------------------------------------

TEST(RoomArchive, UnpacksWithUnzipAndRefusesWhatCouldEscapeOrHang) {
    TempDirectory dir;
    const UnzipSettings unzip;
    const std::string out = dir.Path("out/");

    // Success, also for an archive whose name reads like an option.
    test::ZipWriter good;
    good.AddFile("RoomInfo.json", "{}");
    good.AddFile("models/cube.obj", test::CubeObj());
    ASSERT_TRUE(good.Write(dir.Path("-o.room")));
    EXPECT_TRUE(RoomLoader::UnpackRoomZip(dir.Path("-o.room"), out, unzip));
    EXPECT_TRUE(FileExists(out + "models/cube.obj"));

    // A failing exit.
    ASSERT_TRUE(WriteTextFile(dir.Path("junk.room"), "no zip at all"));
    EXPECT_FALSE(RoomLoader::UnpackRoomZip(dir.Path("junk.room"), out, unzip));

    // Hostile entry names: nothing is written, inside or outside.
    struct Hostile {
        const char* label;
        std::string name;
        bool symlink;
    };
    const std::vector<Hostile> hostile = {
        {"parent folder", "../escaped.txt", false},
        {"deep parent folder", "models/../../escaped.txt", false},
        {"absolute path", dir.Path("escaped.txt"), false},
        {"symbolic link", "link", true},
    };
    for (const Hostile& h : hostile) {
        SCOPED_TRACE(h.label);
        test::ZipWriter zip;
        zip.AddFile("RoomInfo.json", "{}");
        if (h.symlink) {
            zip.AddSymlink(h.name, dir.Root());
        } else {
            zip.AddFile(h.name, "escaped");
        }
        ASSERT_TRUE(zip.Write(dir.Path("hostile.room")));
        const std::string inner = dir.Path("inner/");
        ASSERT_TRUE(MakeDirectory(inner));
        EXPECT_FALSE(RoomLoader::UnpackRoomZip(dir.Path("hostile.room"), inner, unzip));
        EXPECT_FALSE(FileExists(dir.Path("escaped.txt")));
        EXPECT_FALSE(FileExists(inner + "RoomInfo.json"));
        EXPECT_FALSE(FileExists(inner + "link"));
    }

    // A missing program (into a fresh folder: out holds this archive already,
    // which needs no program).
    const std::string fresh = dir.Path("fresh/");
    {
        UnzipOverride missing("no-such-unzip-program", 0);
        EXPECT_FALSE(RoomLoader::UnpackRoomZip(dir.Path("-o.room"), fresh, missing.settings));
    }
    // A program that hangs is stopped at the time limit.
    {
        UnzipOverride hanging(WriteScript(dir, "hang.sh", "exec sleep 30"), 300);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(RoomLoader::UnpackRoomZip(dir.Path("-o.room"), fresh, hanging.settings));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    }
}

// ---- Reusing an unpacked folder ---------------------------------------------------

// The program runs once for an archive and its folder as they were left; a
// folder that was changed (a file replaced by a link, a file gone) or an
// archive that was changed under the same name is unpacked again.
TEST(RoomArchive, AnUnchangedArchiveIsUnpackedOnceAndAChangedOneOrFolderAgain) {
    TempDirectory dir;
    const std::string count = dir.Path("runs");
    UnzipOverride counting(WriteScript(dir, "counting.sh", "echo run >> '" + count + "'\nexec unzip \"$@\""), 0);
    auto runs = [&]() {
        std::string text;
        return ReadTextFile(count, text) ? static_cast<int>(std::count(text.begin(), text.end(), '\n')) : 0;
    };
    const std::string target = dir.Path("target.obj");
    ASSERT_TRUE(WriteTextFile(target, "outside"));
    auto writeArchive = [&](const std::string& cube) {
        test::ZipWriter zip;
        zip.AddFile("RoomInfo.json", "{}");
        zip.AddFile("models/", "");
        zip.AddFile("models/cube.obj", cube);
        ASSERT_TRUE(zip.Write(dir.Path("room.room")));
    };
    writeArchive(test::CubeObj());
    const std::string out = dir.Path("out/");
    const std::string cube = out + "models/cube.obj";

    struct Step {
        const char* label;
        std::function<void()> change;
        int runs;  // of the program, in all, after the step
    };
    const Step steps[] = {
        {"first", [] {}, 1},
        {"unchanged", [] {}, 1},
        {"a file replaced by a link", [&] { ASSERT_TRUE(RemoveFile(cube)); ASSERT_EQ(symlink(target.c_str(), cube.c_str()), 0); }, 2},
        {"unchanged after the repair", [] {}, 2},
        {"a file gone", [&] { ASSERT_TRUE(RemoveFile(cube)); }, 3},
        {"a file of another size", [&] { ASSERT_TRUE(WriteTextFile(cube, "shorter")); }, 4},
        {"the archive rewritten", [&] { writeArchive(test::CubeObj() + "# changed\n"); }, 5},
        {"unchanged again", [] {}, 5},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.label);
        step.change();
        EXPECT_TRUE(RoomLoader::UnpackRoomZip(dir.Path("room.room"), out, counting.settings));
        EXPECT_EQ(runs(), step.runs);
        EXPECT_FALSE(IsSymbolicLink(cube));
        std::string text;
        EXPECT_TRUE(ReadTextFile(cube, text));
        EXPECT_EQ(text.rfind(test::CubeObj(), 0), 0u);
    }
    std::string text;
    ASSERT_TRUE(ReadTextFile(cube, text));
    EXPECT_NE(text.find("# changed"), std::string::npos);
    ASSERT_TRUE(ReadTextFile(target, text));
    EXPECT_EQ(text, "outside");
}

// Each server's loaders run the unzip program of their own manager: two
// benches with different counting programs, each loading an archive, each
// count one run.
TEST(RoomArchive, EachLoaderManagerRunsItsOwnUnzipProgram) {
    TempDirectory dir;
    LoaderBench first;
    LoaderBench second;
    struct Host {
        LoaderBench& bench;
        const char* name;
    };
    const Host hosts[] = {{first, "first"}, {second, "second"}};
    for (const Host& host : hosts) {
        const std::string count = dir.Path(std::string(host.name) + ".runs");
        host.bench.Loaders().GetUnzipSettings().SetProgram(WriteScript(
            dir, std::string(host.name) + ".sh", "echo run >> '" + count + "'\nexec unzip \"$@\""));
    }
    for (const Host& host : hosts) {
        SCOPED_TRACE(host.name);
        const std::string path = dir.Path(std::string(host.name) + "Room.room");
        ASSERT_TRUE(test::WriteRoomArchive(path, test::SimpleRoomManifest({"cube.obj"}), {"cube.obj"}));
        ASSERT_TRUE(host.bench.Loaders().GetRoomLoader().LoadRoom(path, &host.bench.Server(), Uuid(), false, true));
    }
    for (const Host& host : hosts) {
        std::string text;
        ASSERT_TRUE(ReadTextFile(dir.Path(std::string(host.name) + ".runs"), text)) << host.name;
        EXPECT_EQ(text, "run\n") << host.name;
    }
}

// ---- Links in archives, whatever system made them --------------------------------

// An ASi Unix extra field block giving mode (CRC, device size, owner left 0).
std::string AsiUnixExtra(uint16_t mode, const std::string& linkTarget) {
    std::string data(4, '\0');  // CRC
    data.push_back(static_cast<char>(mode & 0xFF));
    data.push_back(static_cast<char>(mode >> 8));
    data.append(8, '\0');  // device size, owner, group
    data += linkTarget;
    std::string block;
    block.push_back(static_cast<char>(0x6e));
    block.push_back(static_cast<char>(0x75));
    block.push_back(static_cast<char>(data.size() & 0xFF));
    block.push_back(static_cast<char>(data.size() >> 8));
    return block + data;
}

// In two steps, as a client would: a first archive holds a link (entry
// linkName, pointing outside) made as the system madeBy makes one; a second
// archive of the same name up to its first "." holds d/escaped. The first
// is refused; nothing of either lands outside; the second unpacks into a
// folder without links. "left by an earlier extraction": no first archive,
// the link is in the extraction folder before the second.
TEST(RoomArchive, LinksOfAnySystemAreRefusedAndNeverWrittenOrReadThrough) {
    struct Case {
        const char* label;
        uint16_t madeBy;
        uint32_t externalAttributes;
        bool asiMode;          // the link's mode in an ASi Unix extra field
        const char* linkName;  // "" for a link left by an earlier extraction
    };
    const Case cases[] = {
        {"made on VMS", test::ZipWriter::kMadeByVms, 0120777u << 16, false, "d"},
        {"made on Unix", test::ZipWriter::kMadeByUnix, 0120777u << 16, false, "d"},
        {"made on MS-DOS with a Unix mode", test::ZipWriter::kMadeByDos, 0120644u << 16, false, "d"},
        {"mode in an ASi extra field", test::ZipWriter::kMadeByUnix, 0, true, "d"},
        {"manifest made on VMS", test::ZipWriter::kMadeByVms, 0120777u << 16, false, "RoomInfo.json"},
        {"left by an earlier extraction", 0, 0, false, ""},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDirectory dir;
        const std::string target = dir.Path("target/");
        ASSERT_TRUE(MakeDirectory(target));
        // A room outside that the manifest link would have read.
        ASSERT_TRUE(WriteTextFile(target + "RoomInfo.json", test::SimpleRoomManifest({"cube.obj"})));
        ASSERT_TRUE(WriteTextFile(target + "cube.obj", test::CubeObj()));
        const std::string stem = "linked" + std::to_string(index++);
        std::string folder;
        ASSERT_TRUE(RoomLoader::GetExtractionPath(dir.Path(stem + ".room"), folder));
        LoaderBench bench;
        RoomLoader& rooms = bench.Loaders().GetRoomLoader();

        const std::string linkName = c.linkName;
        if (linkName.empty()) {
            // A folder the server unpacked, which nothing uses, a link put
            // into it since.
            ASSERT_TRUE(test::WriteRoomArchive(dir.Path(stem + ".room"), test::SimpleRoomManifest({"cube.obj"}),
                                               {"cube.obj"}));
            ASSERT_TRUE(RoomLoader::UnpackRoomZip(dir.Path(stem + ".room"), folder, UnzipSettings()));
            ASSERT_EQ(symlink(target.c_str(), (folder + "d").c_str()), 0);
        } else {
            test::ZipWriter first;
            if (linkName != "RoomInfo.json") {
                first.AddFile("RoomInfo.json", test::SimpleRoomManifest({"cube.obj"}));
            }
            first.AddFile("cube.obj", test::CubeObj());
            const std::string linkTarget = linkName == "RoomInfo.json" ? target + "RoomInfo.json" : target;
            first.AddEntry(linkName, linkTarget, c.madeBy, c.externalAttributes,
                           c.asiMode ? AsiUnixExtra(0120777, linkTarget) : "");
            ASSERT_TRUE(first.Write(dir.Path(stem + ".room")));
            EXPECT_FALSE(rooms.LoadRoom(dir.Path(stem + ".room"), &bench.Server(), Uuid(), false, false));
            const std::string errors = bench.Loaders().TakeLoadErrors();
            EXPECT_NE(errors.find("Failed to unpack room archive"), std::string::npos) << errors;
            EXPECT_EQ(FindRoot(bench.GetScene(), stem), nullptr) << "the room was read through the link";
            EXPECT_FALSE(IsSymbolicLink(folder + linkName));
        }

        test::ZipWriter second;
        second.AddFile("RoomInfo.json", test::SimpleRoomManifest({"cube.obj"}));
        second.AddFile("cube.obj", test::CubeObj());
        second.AddFile("d/escaped", "escaped");
        ASSERT_TRUE(second.Write(dir.Path(stem + ".zip")));
        EXPECT_TRUE(rooms.LoadRoom(dir.Path(stem + ".zip"), &bench.Server(), Uuid(), false, false))
            << bench.Loaders().TakeLoadErrors();
        EXPECT_FALSE(FileExists(target + "escaped")) << "written through the link";
        EXPECT_FALSE(IsSymbolicLink(folder + "d"));
        EXPECT_TRUE(FileExists(folder + "d/escaped"));
        EXPECT_TRUE(FileExists(target + "RoomInfo.json")) << "an earlier folder's link was followed when cleared";
    }
}

// The program's own output is checked too: a link it makes (as an archive
// read otherwise than by the entry check could) refuses the archive and is
// not left behind; an extraction folder that is not a folder is never
// followed or removed, the archive unpacks beside it.
TEST(RoomArchive, WhatTheProgramUnpacksIsCheckedBeforeItTakesTheFolder) {
    TempDirectory dir;
    const UnzipSettings unzip;
    const std::string target = dir.Path("target/");
    ASSERT_TRUE(MakeDirectory(target));
    test::ZipWriter good;
    good.AddFile("RoomInfo.json", "{}");
    ASSERT_TRUE(good.Write(dir.Path("good.room")));
    const std::string out = dir.Path("box/out/");
    ASSERT_TRUE(MakeDirectory(dir.Path("box/")));
    {
        UnzipOverride linking(
            WriteScript(dir, "linking.sh", "for last; do :; done\nln -s '" + target + "' \"$last/d\""), 0);
        EXPECT_FALSE(RoomLoader::UnpackRoomZip(dir.Path("good.room"), out, linking.settings));
    }
    EXPECT_FALSE(FileExists(out));
    // Nothing left beside it either, but the server's folder, empty.
    EXPECT_EQ(ListDirectory(dir.Path("box/")), std::vector<std::string>{ExtractionLock::kBookkeepingName});
    EXPECT_TRUE(ListDirectory(dir.Path("box/") + ExtractionLock::kBookkeepingName).empty());

    ASSERT_EQ(symlink(target.c_str(), dir.Path("box/out").c_str()), 0);
    EXPECT_TRUE(RoomLoader::UnpackRoomZip(dir.Path("good.room"), out, unzip));
    EXPECT_TRUE(IsSymbolicLink(dir.Path("box/out")));
    EXPECT_TRUE(FileExists(dir.Path("box/out.2/RoomInfo.json")));
    EXPECT_TRUE(ListDirectory(target).empty());
}

// ---- The deprecated room format -------------------------------------------------

bool LoadManifestText(LoaderBench& bench, const TempDirectory& dir, const std::string& text) {
    const std::string path = dir.Path("RoomInfo.json");
    WriteTextFile(path, text);
    WriteTextFile(dir.Path("cube.obj"), test::CubeObj());
    WriteTextFile(dir.Path("other.obj"), test::CubeObj());
    bench.Loaders().GetRoomLoader().LoadRoom(path, &bench.Server(), Uuid(), false, false);
    std::vector<sd::RoomLoadCompletedEvent> events = RoomEvents(bench);
    return !events.empty() && events.back().success();
}

TEST(DeprecatedRoom, LeftHandedRoomsAreMirroredInZ) {
    TempDirectory dir;
    LoaderBench bench;
    EXPECT_TRUE(LoadManifestText(bench, dir, R"({"handedness": "Left",
        "lights": [{"name": "Lamp", "type": "Spot", "spotAngle": 40, "color": {"r": 0.5},
                    "position": {"x": 1, "y": 2, "z": 3}, "rotation": {"x": 0, "y": 0, "z": 0, "w": 1}}],
        "models": [{"pathToModel": "cube.obj", "modelType": "Floor", "selectable": true}],
        "objects": [{"name": "Box", "modelIndex": 0, "position": {"x": 1, "y": 2, "z": 3},
                     "rotation": {"x": 0, "y": 0, "z": 0, "w": 1}, "scale": {"x": 2, "y": 2}}]})"));
    auto light = std::dynamic_pointer_cast<LightNode>(FindRoot(bench.GetScene(), "Lamp"));
    ASSERT_NE(light, nullptr);
    EXPECT_EQ(light->GetWorldPosition(), glm::vec3(1, 2, -3));
    const glm::quat rotation = light->GetWorldRotation();
    EXPECT_NEAR(std::abs(rotation.y), 1.0f, 1e-6f);
    EXPECT_EQ(light->GetLightType(), LightType::Spot);
    EXPECT_FLOAT_EQ(light->GetConeAngle(), 20.0f);
    EXPECT_EQ(light->GetColor(), glm::vec3(0.5f, 1.0f, 1.0f));

    std::shared_ptr<NodeBase> room = FindRoot(bench.GetScene(), "RoomInfo");
    ASSERT_NE(room, nullptr);
    ASSERT_EQ(ChildCount(room), 1u);
    auto box = std::dynamic_pointer_cast<MeshNode>(Child(room, 0));
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->GetName(), "Box");
    EXPECT_EQ(box->GetLocalPosition(), glm::vec3(1, 2, -3));
    // A scale without z gets z 0.
    EXPECT_EQ(box->GetLocalScale(), glm::vec3(2, 2, 0));
    EXPECT_TRUE(box->IsSelectable());
    ASSERT_NE(box->GetMesh(), nullptr);
    EXPECT_EQ(box->GetMesh()->GetSemanticFlags(), 0x80);
}

TEST(DeprecatedRoom, EntriesAreCheckedOneByOne) {
    struct Case {
        const char* label;
        const char* text;
        bool result;
        size_t children;
        const char* error;
    };
    const Case cases[] = {
        {"lower-case handedness", R"({"handedness": "left"})", false, 0, "Handedness value of left is unsupported"},
        {"lights only", R"({"lights": [{"position": {}, "rotation": {}}]})", true, 0, ""},
        {"light without position", R"({"lights": [{"rotation": {}}]})", false, 0,
         "Light 0 does not have a position field"},
        // The entry without a path takes no place: index 1 is other.obj,
        // index 2 is refused.
        {"model without a path",
         R"({"models": ["cube.obj", {"selectable": true}, "other.obj"],
             "objects": [{"name": "A", "modelIndex": 1, "position": {}, "rotation": {}, "scale": {}},
                         {"name": "B", "modelIndex": 2, "position": {}, "rotation": {}, "scale": {}}]})",
         false, 1, "No model for model index 2"},
        {"object without modelIndex",
         R"({"models": ["cube.obj"], "objects": [{"name": "A", "position": {}, "rotation": {}, "scale": {}}]})", true,
         0, ""},
        {"object without scale",
         R"({"models": ["cube.obj"], "objects": [{"name": "A", "modelIndex": 0, "position": {}, "rotation": {}}]})",
         false, 0, "Object A does not have a scale field"},
        {"models not a list", R"({"models": "cube.obj"})", false, 0, "Models entry was not an array"},
        {"model that does not load",
         R"({"models": ["absent.obj"], "objects": [{"name": "A", "modelIndex": 0, "position": {}, "rotation": {},
             "scale": {}}]})",
         false, 0, "absent.obj: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDirectory dir;
        LoaderBench bench;
        EXPECT_EQ(LoadManifestText(bench, dir, c.text), c.result);
        const std::string errors = bench.Loaders().TakeLoadErrors();
        EXPECT_NE(errors.find(c.error), std::string::npos) << errors;
        std::shared_ptr<NodeBase> room = FindRoot(bench.GetScene(), "RoomInfo");
        if (std::string(c.label) == "lower-case handedness") {
            EXPECT_EQ(room, nullptr);
            continue;
        }
        ASSERT_NE(room, nullptr);
        EXPECT_EQ(ChildCount(room), c.children);
        if (c.children == 1) {
            auto child = std::dynamic_pointer_cast<MeshNode>(Child(room, 0));
            ASSERT_NE(child, nullptr);
            EXPECT_EQ(child->GetName(), "A");
        }
    }
}

// ---- Manifests with members of the wrong type -------------------------------------

// The sample room's manifest: a point light, eight model entries and one
// object per model, every model file a cube beside it.
const char* const kModelFiles[] = {"Floor.obj",    "Ceiling.obj",  "WallNorth.obj", "WallSouth.obj",
                                   "WallWest.obj", "WallEast.obj", "Table.obj",     "Cabinet.obj"};

Json::Value SampleManifest() {
    Json::Value root = test::ParseJson(R"({"handedness": "Right", "lights": [{"name": "Room Light", "type": "Point",
        "position": {"x": 0, "y": 2.4, "z": 0}, "rotation": {"x": 0, "y": 0, "z": 0, "w": 1},
        "color": {"r": 1, "g": 0.97, "b": 0.9}, "range": 8, "intensity": 1}], "models": [], "objects": []})");
    const char* const types[] = {"Floor", "Ceiling", "Wall", "Wall", "Wall", "Wall", "Default", "Default"};
    for (int i = 0; i < 8; ++i) {
        const std::string file = kModelFiles[i];
        Json::Value model;
        model["pathToModel"] = file;
        model["modelType"] = types[i];
        model["selectable"] = i >= 6;
        root["models"].append(model);
        Json::Value object = test::ParseJson(R"({"position": {"x": 0, "y": 0, "z": 0},
            "rotation": {"x": 0, "y": 0, "z": 0, "w": 1}, "scale": {"x": 1, "y": 1, "z": 1}})");
        object["name"] = RemoveFileExtension(file);
        object["modelIndex"] = i;
        root["objects"].append(object);
    }
    return root;
}

void WriteSampleModels(const TempDirectory& dir) {
    for (const char* file : kModelFiles) {
        ASSERT_TRUE(WriteTextFile(dir.Path(file), test::CubeObj()));
    }
}

// The value at a path of member names and indices ("objects/1/scale").
Json::Value& At(Json::Value& root, const std::string& path) {
    Json::Value* value = &root;
    size_t start = 0;
    while (start <= path.size()) {
        const size_t end = std::min(path.find('/', start), path.size());
        const std::string part = path.substr(start, end - start);
        if (value->isArray()) {
            value = &(*value)[static_cast<Json::ArrayIndex>(std::stoul(part))];
        } else {
            value = &(*value)[part];
        }
        start = end + 1;
    }
    return *value;
}

// How a fuzzed manifest was made from the sample: set a value, replace one by
// count copies of it in an array, wrap one in count arrays, or remove one.
struct Mutation {
    enum Kind { Set, Dup, Nest, Delete } kind;
    const char* path;
    const char* json = "";  // Set: the new value
    int count = 0;          // Dup, Nest
};

void Apply(Json::Value& root, const Mutation& m) {
    Json::Value& value = At(root, m.path);
    switch (m.kind) {
        case Mutation::Set:
            value = test::ParseJson(m.json);
            break;
        case Mutation::Dup: {
            Json::Value copies(Json::arrayValue);
            for (int i = 0; i < m.count; ++i) {
                copies.append(value);
            }
            value = copies;
            break;
        }
        case Mutation::Nest:
            for (int i = 0; i < m.count; ++i) {
                Json::Value holder(Json::arrayValue);
                holder.append(value);
                value = holder;
            }
            break;
        case Mutation::Delete: {
            const std::string path = m.path;
            const size_t slash = path.rfind('/');
            Json::Value& parent = At(root, path.substr(0, slash));
            const std::string last = path.substr(slash + 1);
            if (parent.isArray()) {
                Json::Value removed;
                parent.removeIndex(static_cast<Json::ArrayIndex>(std::stoul(last)), &removed);
            } else {
                parent.removeMember(last);
            }
            break;
        }
    }
}

// Fuzzed room manifests that each ended the server: a member of the wrong
// type where the format has an object.
struct HostileRoom {
    const char* label;
    bool clearScene;  // LoadRoom; AddRoom keeps the scene
    std::vector<Mutation> mutations;
    const char* error;
};

const std::vector<HostileRoom>& HostileRooms() {
    using M = Mutation;
    static const std::vector<HostileRoom> rooms = {
        {"389 light colour red", true, {{M::Set, "lights/0/color", R"("red")"}},
         "Light 0 color field is not an object"},
        {"429 object position here", true, {{M::Set, "objects/0/position", R"("here")"}},
         "Object Floor position field is not an object"},
        {"472 scale copied 100 times", false, {{M::Dup, "objects/1/scale", "", 100}},
         "Object Ceiling scale field is not an object"},
        {"489 scale a number, index -1, x nested 900 deep", true,
         {{M::Set, "objects/1/scale", "-2147483649"}, {M::Set, "objects/0/modelIndex", "-1"},
          {M::Nest, "objects/7/scale/x", "", 900}},
         "Object Ceiling scale field is not an object"},
        {"494 rotation copied", true, {{M::Dup, "objects/4/rotation", "", 2}},
         "Object WallWest rotation field is not an object"},
        {"504 scale a text", true, {{M::Set, "objects/4/scale", R"("NaN")"}},
         "Object WallWest scale field is not an object"},
        {"517 light copied, a rotation and a scale removed", false,
         {{M::Delete, "objects/5/rotation/x"}, {M::Dup, "lights/0", "", 2}, {M::Delete, "objects/2/scale"}},
         "Light 0 is not an object"},
        {"526 position false", false, {{M::Set, "objects/0/position", "false"}},
         "Object Floor position field is not an object"},
        {"527 scale copied", true, {{M::Dup, "objects/1/scale", "", 2}}, "Object Ceiling scale field is not an object"},
        {"528 light copied 100 times, a model removed", true,
         {{M::Delete, "models/7"}, {M::Dup, "lights/0", "", 100}}, "Light 0 is not an object"},
        {"546 model copied, position nested 200 deep", true,
         {{M::Dup, "models/3", "", 2}, {M::Nest, "objects/3/position", "", 200}},
         "Object WallSouth position field is not an object"},
        {"556 light rotation a big number", false, {{M::Set, "lights/0/rotation", "123456789012"}},
         "Light 0 rotation field is not an object"},
        {"566 colour false, a model type removed, z nested", true,
         {{M::Set, "lights/0/color", "false"},
          {M::Delete, "models/1/modelType"},
          {M::Nest, "objects/5/rotation/z", "", 900}},
         "Light 0 color field is not an object"},
        {"567 colour true", true, {{M::Set, "lights/0/color", "true"}}, "Light 0 color field is not an object"},
        {"578 rotation with z false copied 100 times", true,
         {{M::Set, "objects/3/rotation/z", "false"}, {M::Dup, "objects/3/rotation", "", 100}},
         "Object WallSouth rotation field is not an object"},
        {"597 light a tiny number, a selectable removed", true,
         {{M::Set, "lights/0", "1e-320"}, {M::Delete, "models/5/selectable"}}, "Light 0 is not an object"},
        {"610 rotation with w true copied 100 times", false,
         {{M::Set, "objects/3/rotation/w", "true"}, {M::Dup, "objects/3/rotation", "", 100}},
         "Object WallSouth rotation field is not an object"},
        {"light position beyond a float", true, {{M::Set, "lights/0/position/x", "1e39"}},
         "Light 0 position:x field is not a finite number"},
        {"object scale beyond a float", true, {{M::Set, "objects/2/scale/z", "-1e300"}},
         "Object WallNorth scale:z field is not a finite number"},
        {"light range beyond a float", true, {{M::Set, "lights/0/range", R"("1e40")"}},
         "Light 0 range field is not a finite number"},
    };
    return rooms;
}

// Loads a manifest file as the server's commands do (asynchronously) and
// waits for its completion event.
sd::RoomLoadCompletedEvent LoadAndWait(LoaderBench& bench, const std::string& path, bool clearScene) {
    const size_t before = RoomEvents(bench).size();
    EXPECT_TRUE(bench.Loaders().GetRoomLoader().LoadRoom(path, &bench.Server(), Uuid(), true, clearScene));
    EXPECT_TRUE(bench.Events().WaitFor(kRoomEvent, before + 1, 20000));
    EXPECT_TRUE(bench.WaitIdle());
    EXPECT_FALSE(bench.Loaders().IsLoading());
    std::vector<sd::RoomLoadCompletedEvent> events = RoomEvents(bench);
    return events.size() > before ? events.back() : sd::RoomLoadCompletedEvent();
}

// The tables of wrong-typed rooms below are long, and each load is slow under
// ThreadSanitizer: each test runs as shards that take every kRoomShards-th case,
// so that CTest runs them side by side.
constexpr int kRoomShards = 6;

class DeprecatedRoomShard : public testing::TestWithParam<int> {};

TEST_P(DeprecatedRoomShard, MembersOfTheWrongTypeFailTheirFileNamingTheMemberAndTheNextRoomLoads) {
    TempDirectory dir;
    WriteSampleModels(dir);
    const std::string good = dir.Path("SampleRoom.json");
    ASSERT_TRUE(WriteTextFile(good, test::JsonText(SampleManifest())));
    LoaderBench bench;
    LoaderManager& loaders = bench.Loaders();
    loaders.TakeLoadErrors();
    const std::vector<HostileRoom>& rooms = HostileRooms();
    for (size_t i = static_cast<size_t>(GetParam()); i < rooms.size(); i += kRoomShards) {
        const HostileRoom& room = rooms[i];
        SCOPED_TRACE(room.label);
        Json::Value manifest = SampleManifest();
        for (const Mutation& mutation : room.mutations) {
            Apply(manifest, mutation);
        }
        const std::string path = dir.Path("r.json");
        ASSERT_TRUE(WriteTextFile(path, test::JsonText(manifest)));

        const sd::RoomLoadCompletedEvent event = LoadAndWait(bench, path, room.clearScene);
        EXPECT_EQ(event.path(), path);
        EXPECT_FALSE(event.success());
        const std::string errors = loaders.TakeLoadErrors();
        EXPECT_NE(errors.find(std::string(room.error) + " in " + path), std::string::npos) << errors;
        EXPECT_EQ(errors.find("unexpected content"), std::string::npos) << errors;

        const sd::RoomLoadCompletedEvent next = LoadAndWait(bench, good, true);
        EXPECT_TRUE(next.success()) << loaders.TakeLoadErrors();
        std::shared_ptr<NodeBase> sample = FindRoot(bench.GetScene(), "SampleRoom");
        ASSERT_NE(sample, nullptr);
        EXPECT_EQ(ChildCount(sample), 8u);
    }
}

// Every value of a small manifest in turn given another type: each load ends
// with its event, the readers' own checks catch what they meet (nothing is
// left to the last-resort guard), and an object turned into anything else
// fails the file.
TEST_P(DeprecatedRoomShard, EveryMemberOfAnotherTypeIsCheckedByItsReader) {
    TempDirectory dir;
    ASSERT_TRUE(WriteTextFile(dir.Path("cube.obj"), test::CubeObj()));
    const Json::Value manifest = test::ParseJson(R"({"handedness": "Left",
        "lights": [{"name": "Lamp", "type": "Spot", "spotAngle": 40, "range": 3, "intensity": 2,
                    "color": {"r": 0.5, "g": 1, "b": 1}, "position": {"x": 1, "y": 2, "z": 3},
                    "rotation": {"x": 0, "y": 0, "z": 0, "w": 1}}],
        "models": ["cube.obj", {"pathToModel": "cube.obj", "modelType": "Floor", "selectable": true}],
        "objects": [{"name": "Box", "modelIndex": 1, "position": {"x": 1, "y": 2, "z": 3},
                     "rotation": {"x": 0, "y": 0, "z": 0, "w": 1}, "scale": {"x": 2, "y": 2, "z": 2}}]})");
    LoaderBench bench;
    LoaderManager& loaders = bench.Loaders();
    const std::string path = dir.Path("RoomInfo.json");
    ASSERT_TRUE(WriteTextFile(path, test::JsonText(manifest)));
    ASSERT_TRUE(loaders.GetRoomLoader().LoadRoom(path, &bench.Server(), Uuid(), false, true));
    loaders.TakeLoadErrors();
    const std::vector<test::RetypedDocument> documents = test::RetypedDocuments(manifest);
    for (size_t i = static_cast<size_t>(GetParam()); i < documents.size(); i += kRoomShards) {
        const test::RetypedDocument& retyped = documents[i];
        SCOPED_TRACE(retyped.label);
        ASSERT_TRUE(WriteTextFile(path, test::JsonText(retyped.document)));
        const size_t before = RoomEvents(bench).size();
        const bool result = loaders.GetRoomLoader().LoadRoom(path, &bench.Server(), Uuid(), false, true);
        const std::string errors = loaders.TakeLoadErrors();
        EXPECT_EQ(errors.find("unexpected content"), std::string::npos) << errors;
        std::vector<sd::RoomLoadCompletedEvent> events = RoomEvents(bench);
        ASSERT_EQ(events.size(), before + 1);
        EXPECT_EQ(events.back().success(), result);
        if (retyped.wasObject) {
            EXPECT_FALSE(result) << errors;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(DeprecatedRoom, DeprecatedRoomShard, testing::Range(0, kRoomShards));

}  // namespace
}  // namespace qv
