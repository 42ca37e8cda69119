// The console examples of README.md, typed into a running server as the
// README shows them: each does what the text around it says, and what they
// make stands in the sample room in view of the shipped start pose.
#include "consoletestsupport.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <json/json.h>

#include <sampleroom/sampleroomlayout.h>
#include <utils/mathutils.h>

#include <dorvalescene/camera/camera.h>
#include <dorvalescene/core/aabb.h>
#include <dorvalescene/core/scenegraph.h>
#include <dorvalescene/shaders/shadermanager.h>

namespace qv::test {
namespace {

// The lines of every fenced block of README.md opened with "```console"
// (lines typed at the server's prompt), block by block; a block may be
// indented (inside a list item).
std::vector<std::vector<std::string>> ReadmeConsoleBlocks() {
    std::ifstream file(QV_SOURCE_README);
    std::vector<std::vector<std::string>> blocks;
    bool inside = false;
    for (std::string line; std::getline(file, line);) {
        line.erase(0, line.find_first_not_of(' ') == std::string::npos ? line.size() : line.find_first_not_of(' '));
        if (!inside && line == "```console") {
            inside = true;
            blocks.emplace_back();
        } else if (inside && line.rfind("```", 0) == 0) {
            inside = false;
        } else if (inside && !line.empty()) {
            blocks.back().push_back(line);
        }
    }
    return blocks;
}

std::vector<std::string> Words(const std::string& line) {
    std::istringstream stream(line);
    std::vector<std::string> words;
    for (std::string word; stream >> word;) {
        words.push_back(word);
    }
    return words;
}

std::string Replaced(std::string line, const std::string& from, const std::string& to) {
    for (size_t at = line.find(from); at != std::string::npos; at = line.find(from, at + to.size())) {
        line.replace(at, from.size(), to);
    }
    return line;
}

// A vector as the console prints it ("%f, %f, %f").
std::string PrintedVector(const glm::vec3& v) {
    char text[128];
    std::snprintf(text, sizeof(text), "%f, %f, %f", v.x, v.y, v.z);
    return text;
}

// The shipped start pose of the head, from the server device's manifest.
struct StartPose {
    glm::vec3 position;
    glm::vec3 degrees;
};

StartPose ReadStartPose() {
    std::ifstream file(std::string(QV_SOURCE_DATA_DIR) + "/DorvaleServerSparseDevice.json");
    Json::Value manifest;
    EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), file, &manifest, nullptr));
    const Json::Value& settings = manifest["ConfigurationSettings"];
    StartPose pose{};
    for (int i = 0; i < 3; ++i) {
        pose.position[i] = settings["HeadposeStartingPosition"][i].asFloat();
        pose.degrees[i] = settings["HeadposeStartingRotation"][i].asFloat();
    }
    return pose;
}

AABB FurnitureBox(const sampleroom::Box& box) {
    AABB result;
    result.SetFromCorners(glm::vec3(box.minX, box.minY, box.minZ), glm::vec3(box.maxX, box.maxY, box.maxZ));
    return result;
}

// Overlap with some volume, not a shared face: a box may stand on the table.
bool Overlaps(const AABB& a, const AABB& b) {
    constexpr float kTouchM = 1e-3f;
    for (int i = 0; i < 3; ++i) {
        if (a.max[i] <= b.min[i] + kTouchM || b.max[i] <= a.min[i] + kTouchM) {
            return false;
        }
    }
    return true;
}

// Whether the segment from a to b passes through the box (slab test).
bool SegmentHits(const glm::vec3& a, const glm::vec3& b, const AABB& box) {
    float enter = 0.0f;
    float leave = 1.0f;
    for (int i = 0; i < 3; ++i) {
        const float delta = b[i] - a[i];
        if (std::abs(delta) < 1e-9f) {
            if (a[i] < box.min[i] || a[i] > box.max[i]) {
                return false;
            }
            continue;
        }
        float near = (box.min[i] - a[i]) / delta;
        float far = (box.max[i] - a[i]) / delta;
        if (near > far) {
            std::swap(near, far);
        }
        enter = std::max(enter, near);
        leave = std::min(leave, far);
        if (enter > leave) {
            return false;
        }
    }
    return true;
}

class ConsoleReadmeTest : public ConsoleTest {
protected:
    // The bench draws nothing: its shaders are off, as a server's with -g.
    void SetUp() override {
        ConsoleTest::SetUp();
        GetScene().GetShaderManager().SetGraphicsEnabled(false);
    }

    std::vector<std::shared_ptr<NodeBase>> RoomNodes() {
        std::vector<std::shared_ptr<NodeBase>> nodes;
        for (const std::weak_ptr<NodeBase>& entry : *GetScene().GetRoomSceneGraph()->GetTopLevelNodes()) {
            if (std::shared_ptr<NodeBase> node = entry.lock()) {
                nodes.push_back(node);
            }
        }
        return nodes;
    }

    // Seen from the start pose through the device view's camera: every
    // corner of the node's box in the view, inside the room, clear of the
    // furniture, and nothing of the furniture between the head and its
    // centre.
    void ExpectInViewFromTheStartPose(const std::shared_ptr<NodeBase>& node) {
        using namespace sampleroom;
        const StartPose pose = ReadStartPose();
        std::shared_ptr<Camera> camera = m_server->GetDeviceViewCamera();
        ASSERT_TRUE(camera);
        const glm::mat4 view = glm::inverse(glm::translate(glm::mat4(1.0f), pose.position) *
                                            glm::mat4_cast(QuatFromEulerDegrees(pose.degrees)));
        const glm::mat4 projection =
            glm::perspective(glm::radians(camera->GetFieldOfView()),
                             static_cast<float>(camera->GetWidth()) / static_cast<float>(camera->GetHeight()),
                             camera->GetNearPlane(), camera->GetFarPlane());
        node->RecalculateAABB();
        const AABB box = node->GetAABB();
        ASSERT_FALSE(box.IsEmpty());
        for (const glm::vec3& corner : AABBCorners(box)) {
            const glm::vec4 clip = projection * view * glm::vec4(corner, 1.0f);
            EXPECT_TRUE(clip.w > 0.0f && std::abs(clip.x) <= clip.w && std::abs(clip.y) <= clip.w &&
                        std::abs(clip.z) <= clip.w)
                << "corner " << PrintedVector(corner) << " is out of view";
        }
        constexpr float kWallM = 1e-3f;
        EXPECT_TRUE(box.min.x >= kMinX - kWallM && box.max.x <= kMaxX + kWallM && box.min.y >= kFloorY - kWallM &&
                    box.max.y <= kCeilingY + kWallM && box.min.z >= kMinZ - kWallM && box.max.z <= kMaxZ + kWallM)
            << "the box " << PrintedVector(box.min) << " to " << PrintedVector(box.max)
            << " is not inside the room";
        for (const auto& [name, furniture] : {std::pair{"table", FurnitureBox(kTableTop)}, std::pair{"cabinet", FurnitureBox(kCabinet)}}) {
            EXPECT_FALSE(Overlaps(box, furniture)) << "the box goes into the " << name;
            EXPECT_FALSE(SegmentHits(pose.position, box.center, furniture)) << "the " << name << " hides it";
        }
    }
};

// What the README's console examples claim: the create line makes one node
// of that name and tells its id, print-scene lists it with its id,
// set-node-prop sets what it names (read back on the node and by
// print-node), nothing warns, and the node ends up in view of the start
// pose.
TEST_F(ConsoleReadmeTest, TheExamplesDoWhatTheReadmeSays) {
    const std::vector<std::vector<std::string>> blocks = ReadmeConsoleBlocks();
    ASSERT_FALSE(blocks.empty()) << "no console examples in " << QV_SOURCE_README;
    for (const std::vector<std::string>& block : blocks) {
        SCOPED_TRACE(block.front());
        std::shared_ptr<NodeBase> made;
        for (const std::string& typed : block) {
            SCOPED_TRACE(typed);
            ASSERT_TRUE(made || typed.find("<id>") == std::string::npos) << "no node made before <id> is used";
            const std::string line = made ? Replaced(typed, "<id>", made->GetID().ToString()) : typed;
            const std::vector<std::string> words = Words(line);
            ASSERT_FALSE(words.empty());
            const size_t before = RoomNodes().size();
            bool handled = false;
            const std::string output = RunForOutput(line, &handled);
            EXPECT_TRUE(handled);
            if (words[0].rfind("create-", 0) == 0) {
                const std::vector<std::shared_ptr<NodeBase>> nodes = RoomNodes();
                ASSERT_EQ(nodes.size(), before + 1) << "no node made";
                made = nodes.back();
                ASSERT_EQ(words.size(), 2u) << "a create line names its node";
                EXPECT_EQ(made->GetName(), words[1]);
                // It tells the id the lines after it take.
                EXPECT_TRUE(m_log->Contains("created with ID of " + made->GetID().ToString()));
            } else if (words[0] == "print-scene") {
                ASSERT_TRUE(made);
                EXPECT_NE(output.find(made->GetName()), std::string::npos) << output;
                EXPECT_NE(output.find(made->GetID().ToString()), std::string::npos) << output;
            } else if (words[0] == "set-node-prop" && words.size() == 6 &&
                       (words[2] == "position" || words[2] == "scale")) {
                const glm::vec3 value(std::stof(words[3]), std::stof(words[4]), std::stof(words[5]));
                const glm::vec3 stored = words[2] == "position" ? made->GetLocalPosition() : made->GetLocalScale();
                for (int i = 0; i < 3; ++i) {
                    EXPECT_NEAR(stored[i], value[i], 1e-5f) << words[2];
                }
            } else if (words[0] == "print-node") {
                ASSERT_TRUE(made);
                EXPECT_NE(output.find(made->GetID().ToString()), std::string::npos) << output;
                EXPECT_NE(output.find(PrintedVector(made->GetLocalPosition())), std::string::npos) << output;
            }
        }
        EXPECT_TRUE(m_log->Texts(kLogWarning).empty()) << m_log->Texts(kLogWarning).front();
        EXPECT_TRUE(m_log->Texts(kLogError).empty()) << m_log->Texts(kLogError).front();
        if (made) {
            ExpectInViewFromTheStartPose(made);
        }
        m_log->Clear();
    }
}

}  // namespace
}  // namespace qv::test
