// Session loading of the device gizmos against a server whose input, hand,
// eye and image tracking devices run on an in-process stand-in hub (the
// image-target gizmos need the scene's shaders, so the test display): each
// kind's pose and device state put back, the mask bits, a table of bad
// entries, and a saved session's gizmos loaded back.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <json/json.h>

#include "channels.pb.h"
#include "eyetracking.pb.h"
#include "handtracking.pb.h"
#include "input.pb.h"

#include <glm/gtc/quaternion.hpp>

#include <channels/transformdispatcher.h>
#include <eyetrackingsparsedevice/eyetrackingsparsedevice.h>
#include <gltestsupport/gltestcontext.h>
#include <handtrackingsparsedevice/handtrackingsparsedevice.h>
#include <hubstandin/hubfixture.h>
#include <imagetrackingsparsedevice/imagetrackingsparsedevice.h>
#include <inputsparsedevice/inputsparsedevice.h>

#include <dorvaleserver/app/dorvaleserver.h>
#include <dorvaleserver/featureproviders/dorvaleimagetrackingfeatureprovider.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/nodes/gizmonode.h>
#include <dorvalesensing/gizmos/eyefixationgizmo.h>
#include <dorvalesensing/gizmos/handgesturegizmo.h>
#include <dorvalesensing/gizmos/imagetargetgizmo.h>
#include <dorvalesensing/gizmos/inputcontrollergizmo.h>
#include <dorvalescene/shaders/shadermanager.h>
#include <dorvaleloaders/loadermanager.h>
#include <dorvalesensing/trackers/eyefixationtracker.h>
#include <dorvalesensing/trackers/handgesturetracker.h>
#include <dorvalesensing/trackers/inputcontrollertracker.h>
#include <utilstestsupport/near.h>

#include <dorvaleloaderstestsupport/sessionsectiontestsupport.h>

namespace qv {
namespace {

using test::Near;
using test::RunSection;
using test::SectionRun;

// Poses read back from a session are the ones saved, up to float rounding.
constexpr float kSessionGizmoTolerance = 1e-5f;

// Fixture that gives each test a DorvaleServer of its own with live devices on a hub inside the
// test process. A test feeds gizmo JSON through LoadGizmos, or a whole file through the session
// loader, and then reads the result from the devices held in m_input, m_hands and m_eyes or from
// the image targets behind Provider(). Nothing carries over between tests in these members: SetUp
// builds them all and TearDown takes them down in a fixed order.
class SessionGizmosTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so the private home is in place before a hub
    // or a server starts. SetUp calls the same function again for the path it returns.
    static void SetUpTestSuite() { standin::test::UsePrivateHome(); }

    // The steps build on each other: the hub's address is exported before the devices run, the
    // manifest is on disk before it is loaded, and the GL context exists before the shaders are
    // made. A failed ASSERT leaves SetUp at once; googletest then skips the test body but still
    // calls TearDown, which therefore has to cope with members that were never set.
    void SetUp() override {
        setenv("QV_HVX_DATA", QV_SOURCE_DATA_DIR, 1);
        m_hub = std::make_unique<standin::test::InProcessHub>();
        ASSERT_TRUE(m_hub->Start());
        m_hub->ExportAddress();
        // The unique name keeps the manifest of one test apart from that of another. The trailing
        // slash matters, since the file name is appended as it is.
        const std::string directory =
            standin::test::UsePrivateHome() + standin::test::UniqueName("sessiongizmos") + "/";
        // The single quotes keep a path with spaces in one piece for the shell. The -p makes
        // missing parent directories and accepts a directory that exists already.
        ASSERT_EQ(system(("mkdir -p '" + directory + "'").c_str()), 0);

        // One application manifest is put together from five device manifests in the source data:
        // the server's own and the four tracking and input devices whose state the gizmos carry. A
        // device left out of this list would not be there for the lookups at the end of SetUp.
        Json::Value root;
        root["ApplicationName"] = "DorvaleServerSessionTest";
        root["ApplicationLabel"] = "Dorvale Server Session Test";
        for (const char* file : {"DorvaleServerSparseDevice.json", "InputSparseDevice.json",
                                 "HandTrackingSparseDevice.json", "EyeTrackingSparseDevice.json",
                                 "ImageTrackingSparseDevice.json"}) {
            Json::Value device;
            // A file that can't be opened gives an empty stream, which fails to parse, so the
            // assertion covers a missing file as well as a malformed one. The parser's own error
            // text is dropped (the nullptr); the message names the file.
            std::ifstream in(std::string(QV_SOURCE_DATA_DIR) + "/" + file);
            ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &device, nullptr)) << file;
            root["Manifests"].append(device);
        }
        const std::string path = directory + "manifest.json";
        // The stream is a temporary, so it is flushed and closed at the end of this statement.
        // With a named stream the text could still sit in its buffer when LoadManifest reads the
        // file.
        std::ofstream(path) << root.toStyledString();
        m_server = std::make_unique<DorvaleServer>();
        ASSERT_TRUE(m_server->LoadManifest(path));
        ASSERT_TRUE(m_server->RunDevices());
        ASSERT_TRUE(m_context.Create()) << m_context.GetError();
        ASSERT_TRUE(m_server->GetScene().GetShaderManager().InitShaders());
        // The devices are looked up after RunDevices, and the tests use them without further
        // checks, so SetUp fails here if one of the three is missing. The image tracking device is
        // not kept; tests ask Provider() for it.
        m_input = m_server->GetKindDevice<sd::InputSparseDevice>(SparseDeviceType::Input);
        m_hands = m_server->GetKindDevice<sd::HandTrackingSparseDevice>(SparseDeviceType::HandTracking);
        m_eyes = m_server->GetKindDevice<sd::EyeTrackingSparseDevice>(SparseDeviceType::EyeTracking);
        ASSERT_TRUE(m_input && m_hands && m_eyes);
    }

    // Takes things down against the order of their use. The fixture's device references go first,
    // so they do not keep a device alive past the server. The shaders' GL objects are released
    // while the context is still current, the server goes before the context, and the hub its
    // devices talk to goes last.
    void TearDown() override {
        m_input.reset();
        m_hands.reset();
        m_eyes.reset();
        // The server is null when SetUp failed before making it, for example when the hub did not
        // start.
        if (m_server) {
            m_server->GetScene().GetShaderManager().ClearGfx();
        }
        m_server.reset();
        m_context.Destroy();
        m_hub.reset();
        // The environment belongs to the whole process, so the variable would otherwise stay set
        // for whatever test runs next.
        unsetenv("QV_HVX_DATA");
    }

    // The gizmo section over a document whose "Gizmos" holds gizmos (JSON
    // array elements, comma separated).
    SectionRun LoadGizmos(const std::string& gizmos, SessionFilterMask mask = kSessionFilterAll,
                          int handedness = SessionLoadContext::kRightHanded) {
        // The text is pasted between the brackets unchecked, so "7" gives {"Gizmos": [7]} and two
        // objects joined by a comma give two entries. That lets a test pass malformed entries too.
        // The mask is captured by value and goes to the section's loader, while the handedness
        // goes to RunSection for the load context.
        return RunSection(
            *m_server, R"({"Gizmos": [)" + gizmos + "]}",
            [mask](SessionLoadContext& context) { return session::LoadGizmos(context, mask); }, handedness);
    }

    // Dereferences without a check, so it is for use between a SetUp that succeeded and TearDown.
    DorvaleImageTrackingFeatureProvider& Provider() { return *m_server->GetImageTrackingFeatureProvider(); }

    // TearDown resets these explicitly and doesn't leave it to member destruction, which runs in
    // reverse order of declaration and would destroy m_context before m_server.
    std::unique_ptr<standin::test::InProcessHub> m_hub;
    std::unique_ptr<DorvaleServer> m_server;
    test::GLTestContext m_context;
    // Shared with the running server: what a load writes into a device is read back through these,
    // and a test can set a device's starting state with them.
    std::shared_ptr<sd::InputSparseDevice> m_input;
    std::shared_ptr<sd::HandTrackingSparseDevice> m_hands;
    std::shared_ptr<sd::EyeTrackingSparseDevice> m_eyes;
};

// A controller entry with both a pose and a full state, so one text can show what each mask bit
// lets through. Nearly all values differ from zero, which is what an absent field loads as.
// TouchPosAndForce and TouchActive hold three elements while the test looks at two; the third must
// not make the load fail.
constexpr const char* kControl = R"({"GizmoType": "Control", "Pos": [0.1, 1.2, -0.3], "Rot": [0, 0, 1, 0],
    "Properties": {"Index": 1,
        "TouchPosAndForce": [[0.5, -0.5, 0.25], [0.1, 0.2, 0.3], [9, 9, 9]], "TriggerNormalized": 0.75,
        "BSMove": true, "BSApp": false, "BSBumper": true, "BSHomeTap": true,
        "TouchActive": [true, false, true], "Connected": true, "PosAndForce": [0.3, 0.4, 0.5],
        "GestureType": 3, "Direction": 2, "Speed": 1.5, "Distance": 2.5, "FingerGap": 0.1, "Radius": 0.2,
        "Angle": 45, "TouchpadGestureState": 1, "ControllerType": 2, "DOF": 1, "HardwareIndex": 3}})";

// Three loads run one after another on controller 1, and each one's checks rely on what the load
// before left in the device. Changing their order or dropping one changes what the later checks
// prove.
TEST_F(SessionGizmosTest, AControlPutsBackItsControllersPoseAndStateAsTheMaskSays) {
    // Taken from the device and not assumed to be the origin, so the check after the first load
    // shows that the pose was left alone wherever the controller started.
    const glm::vec3 startPosition = m_input->GetTransformDispatcher(1)->GetPosition();

    // States only: the pose stays.
    SectionRun run = LoadGizmos(kControl, FilterGizmoStates);
    ASSERT_TRUE(run.result) << run.errors;
    EXPECT_EQ(m_input->GetTransformDispatcher(1)->GetPosition(), startPosition);
    InputControllerState state = m_input->GetInputState(1);
    // State values are compared exactly, with no tolerance as for poses: 0.3 in the file has to
    // arrive as the float 0.3f.
    EXPECT_EQ(state.touches[0].x, 0.5f);
    EXPECT_EQ(state.touches[0].y, -0.5f);
    EXPECT_EQ(state.touches[0].z, 0.25f);
    EXPECT_EQ(state.touches[1].z, 0.3f);
    EXPECT_EQ(state.trigger, 0.75f);
    // Among the four buttons in the file BSApp alone is false, and among entries 1 to 4 entry 2
    // alone is false. A mapping shifted by one place either way would put a true at 2 and fail.
    EXPECT_TRUE(state.buttons[1]);
    EXPECT_FALSE(state.buttons[2]);
    EXPECT_TRUE(state.buttons[3]);
    EXPECT_TRUE(state.buttons[4]);
    EXPECT_TRUE(state.touchActive[0]);
    EXPECT_FALSE(state.touchActive[1]);
    EXPECT_TRUE(state.connected);
    EXPECT_EQ(state.gesture.posAndForce.y, 0.4f);
    EXPECT_EQ(state.gesture.type, 3);
    EXPECT_EQ(state.gesture.direction, 2);
    EXPECT_EQ(state.gesture.speed, 1.5f);
    EXPECT_EQ(state.gesture.distance, 2.5f);
    EXPECT_EQ(state.gesture.fingerGap, 0.1f);
    EXPECT_EQ(state.gesture.radius, 0.2f);
    EXPECT_EQ(state.gesture.angle, 45.0f);
    EXPECT_EQ(state.gestureState, 1);
    EXPECT_EQ(state.controllerType, 2);
    EXPECT_EQ(state.dof, 1);
    // The other controller is untouched.
    EXPECT_EQ(m_input->GetInputState(0).trigger, 0.0f);

    // Poses only: the state stays, although the file says otherwise.
    run = LoadGizmos(R"({"GizmoType": "Control", "Pos": [0.1, 1.2, -0.3], "Rot": [0, 0, 1, 0],
        "Properties": {"Index": 1, "TriggerNormalized": 0.1}})",
                     FilterGizmoTransforms);
    ASSERT_TRUE(run.result) << run.errors;
    EXPECT_TRUE(
        Near(m_input->GetTransformDispatcher(1)->GetPosition(), glm::vec3(0.1f, 1.2f, -0.3f), kSessionGizmoTolerance));
    // Rotations in the file have w first, like glm's constructor: [0, 0, 1, 0] is w 0, x 0, y 1, z
    // 0, a half turn about the y axis. Reading the array with x first would give a half turn about
    // z and fail here.
    EXPECT_TRUE(Near(m_input->GetTransformDispatcher(1)->GetOrientation(), glm::quat(0.0f, 0.0f, 1.0f, 0.0f),
                     kSessionGizmoTolerance));
    // The 0.75 is what the states-only load put there. The 0.1 of this file would show up if the
    // transform mask let states through.
    EXPECT_EQ(m_input->GetInputState(1).trigger, 0.75f);

    // What the file leaves out is zero.
    run = LoadGizmos(R"({"GizmoType": "Control", "Properties": {"Index": 1}})", FilterGizmoStates);
    ASSERT_TRUE(run.result) << run.errors;
    state = m_input->GetInputState(1);
    // Before this load the trigger was 0.75, the controller was connected and its first touch had
    // x 0.5. Zeros now show that a load replaces the state as a whole and doesn't merge the file's
    // fields into the old one.
    EXPECT_EQ(state.trigger, 0.0f);
    EXPECT_FALSE(state.connected);
    EXPECT_EQ(state.touches[0].x, 0.0f);
    EXPECT_EQ(state.controllerType, 0);
    EXPECT_EQ(state.dof, 0);
}

// Covers the mirroring of a left-handed file together with lists that are longer or shorter than
// the device's. The index is given as the text "0", which must be taken like a number; a text that
// is no number, such as "left", is refused in the table of bad entries below.
TEST_F(SessionGizmosTest, AHandPutsBackItsCentreAndStateFromALeftHandedFile) {
    // The mock key points would fill the mask on the key-pose change.
    m_hands->GetConfigurationState().SetBool("EmitMockKeypoints", false);
    const SectionRun run = LoadGizmos(R"({"GizmoType": "Hand", "Pos": [1, 2, 3], "Rot": [0.5, 0.5, 0.5, 0.5],
        "Properties": {"Index": "0", "Keypose": 5, "HandConfidence": 0.8,
            "KeyposeConfidence": [0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0, 7, 7],
            "KeyposeConfidenceFiltered": [0.25], "KeypointsMask": [true, false, true],
            "HandCenterNormalized": [0.1, 0.2, 0.3]}})",
                                      kSessionFilterAll, SessionLoadContext::kLeftHanded);
    ASSERT_TRUE(run.result) << run.errors;
    std::shared_ptr<TransformDispatcher> centre = m_hands->GetHandCenterDispatcher(0);
    // Mirroring negates x alone: (1, 2, 3) in the file becomes (-1, 2, 3).
    EXPECT_TRUE(Near(centre->GetPosition(), glm::vec3(-1.0f, 2.0f, 3.0f), kSessionGizmoTolerance));
    // The same mirroring of a rotation keeps w and x and negates y and z, because a reflection
    // along x reverses turns about the other two axes. So (0.5, 0.5, 0.5, 0.5), w first, becomes
    // (0.5, 0.5, -0.5, -0.5).
    EXPECT_TRUE(Near(centre->GetOrientation(), glm::quat(0.5f, 0.5f, -0.5f, -0.5f), kSessionGizmoTolerance));

    sd::HandStateRecord record;
    ASSERT_TRUE(m_hands->GetHandTrackingState(0, record));
    EXPECT_EQ(record.keypose, 5);
    EXPECT_EQ(record.hand_confidence, 0.8f);
    EXPECT_EQ(record.keypose_confidence[0], 0.1f);
    // The file lists twelve confidences. The tenth is 1.0 and lands in entry 9; the two sevens
    // after it must be ignored without an error.
    EXPECT_EQ(record.keypose_confidence[9], 1.0f);
    EXPECT_EQ(record.keypose_confidence_filtered[0], 0.25f);
    // The filtered list has one element, so the entries after it must be zero and not keep an
    // older value.
    EXPECT_EQ(record.keypose_confidence_filtered[1], 0.0f);
    EXPECT_TRUE(record.keypoints_mask[0]);
    EXPECT_FALSE(record.keypoints_mask[1]);
    EXPECT_TRUE(record.keypoints_mask[2]);
    // The file gives three mask values for 24 key points, and the rest must be false. A mask
    // filled with mock key points would fail here, which is why they are turned off at the start.
    for (size_t i = 3; i < 24; ++i) {
        EXPECT_FALSE(record.keypoints_mask[i]) << i;
    }
    // Property vectors are not mirrored.
    EXPECT_EQ(record.hand_center_normalized.x, 0.1f);
    EXPECT_EQ(record.hand_center_normalized.z, 0.3f);
}

// The entry has no Rot and leaves out several properties, and still has to load. Of the two blinks
// only the right one is in the file, so a mix-up of left and right shows. Error 1 and
// CalibrationStatus 2 are just below the values 2 and 3 that the table of bad entries expects to
// be refused.
TEST_F(SessionGizmosTest, AnEyeFixationPutsBackTheFixationAndTheEyeState) {
    const SectionRun run = LoadGizmos(R"({"GizmoType": "EyeFixation", "Pos": [0, 1.5, -2],
        "Properties": {"FixationConfidence": 0.5, "LeftCenterConfidence": 0.25, "RightBlink": true,
            "Error": 1, "CalibrationStatus": 2}})");
    ASSERT_TRUE(run.result) << run.errors;
    EXPECT_TRUE(Near(m_eyes->GetFixationTransformDispatcher()->GetPosition(), glm::vec3(0.0f, 1.5f, -2.0f),
                     kSessionGizmoTolerance));
    const sd::EyeTrackingState state = m_eyes->GetEyeTrackingState();
    EXPECT_EQ(state.fixationConfidence, 0.5f);
    EXPECT_EQ(state.leftCenterConfidence, 0.25f);
    EXPECT_EQ(state.rightCenterConfidence, 0.0f);  // absent: 0
    EXPECT_FALSE(state.leftBlink);
    EXPECT_TRUE(state.rightBlink);
    EXPECT_EQ(state.error, 1);
    EXPECT_EQ(state.calibrationStatus, 2);
}

TEST_F(SessionGizmosTest, AnImageTargetIsMadeForItsHandleAndMovedThroughItsGizmo) {
    // Handle 4 exists already; handle 7 is made by the load. The exporter
    // writes the handle as a text of an unsigned 64-bit number.
    ASSERT_TRUE(Provider().AddImageTargetWithHandle(4));
    const SectionRun run = LoadGizmos(R"({"GizmoType": "ImageTarget", "Pos": [1, 1, -1], "Rot": [0, 1, 0, 0],
            "Properties": {"Index": "7"}},
        {"GizmoType": "ImageTarget", "Pos": [-1, 0.5, -2], "Properties": {"Index": 4}})");
    ASSERT_TRUE(run.result) << run.errors;
    // The exact set shows that handle 4 was reused and that 7 kept the number from the file; a
    // target made under a number of the provider's own choosing would fail.
    EXPECT_EQ(Provider().GetImageTargetHandles(), (std::set<uint64_t>{4, 7}));
    std::shared_ptr<sd::ImageTrackingSparseDevice> device = Provider().GetImageTrackingSparseDevice();
    ASSERT_TRUE(device);
    // The entry for handle 4 has no Rot, so the identity rotation is expected for it. The handles
    // are spelled uint64_t{...} so that both tuples have one type, which the braced list needs.
    for (const auto& [handle, position, rotation] :
         {std::tuple{uint64_t{7}, glm::vec3(1.0f, 1.0f, -1.0f), glm::quat(0.0f, 1.0f, 0.0f, 0.0f)},
          std::tuple{uint64_t{4}, glm::vec3(-1.0f, 0.5f, -2.0f), glm::quat(1.0f, 0.0f, 0.0f, 0.0f)}}) {
        SCOPED_TRACE(handle);
        std::shared_ptr<TransformDispatcher> target = device->GetTargetTransformDispatcher(handle);
        ASSERT_TRUE(target);
        EXPECT_TRUE(Near(target->GetPosition(), position, kSessionGizmoTolerance));
        EXPECT_TRUE(Near(target->GetOrientation(), rotation, kSessionGizmoTolerance));
        // The provider hands out a weak pointer. Locking it keeps the gizmo alive for the checks,
        // and a target without a gizmo gives null and fails.
        std::shared_ptr<ImageTargetGizmo> gizmo = Provider().GetImageTargetGizmo(handle).lock();
        ASSERT_TRUE(gizmo);
        EXPECT_TRUE(Near(gizmo->GetWorldPosition(), position, kSessionGizmoTolerance));
        // The load places the target by way of its gizmo, and must not leave the gizmo in the
        // state of one that is being dragged.
        EXPECT_FALSE(gizmo->IsManipulated());
    }
}

// Neither of the first two entries has Properties, yet no error is expected: that block is
// required just for the kinds that are loaded. The controller entry after them shows that they are
// passed over and do not end the section.
TEST_F(SessionGizmosTest, OtherGizmoKindsAreSkipped) {
    const SectionRun run = LoadGizmos(R"({"GizmoType": "Headpose", "Pos": [9, 9, 9]}, {"GizmoType": "Compass"},
        {"GizmoType": "Control", "Properties": {"Index": 0, "TriggerNormalized": 0.5}})");
    ASSERT_TRUE(run.result) << run.errors;
    EXPECT_EQ(run.errors, "");
    EXPECT_EQ(m_input->GetInputState(0).trigger, 0.5f);
}

// Each row is one bad entry and the exact error text for it, including its place in the array and
// the path to the field. All rows run against the same server, so a row that wrongly loads its
// trailing good entry also spoils the trigger check of the rows after it.
TEST_F(SessionGizmosTest, ABadEntryStopsTheSectionWithItsReason) {
    // The mask has a default because nearly all rows use the full one; a row names its own when
    // the error must not depend on it.
    struct Case {
        const char* gizmo;
        const char* error;
        SessionFilterMask mask = kSessionFilterAll;
    };
    // The rows for an index separate text that is no number and negative numbers, refused as
    // invalid, from 18446744073709551615, the largest unsigned 64-bit value. That one reads as a
    // valid handle, so its error comes from the attempt to create the target and has a different
    // form.
    const std::vector<Case> cases = {
        {R"({"Pos": [0, 0, 0]})", "Gizmos[0]:GizmoType field is required"},
        {"7", "Gizmos[0]:GizmoType field is required"},
        {R"({"GizmoType": "Control", "Pos": [1, 2], "Properties": {"Index": 0}})", "Gizmos[0]:Pos field is invalid"},
        {R"({"GizmoType": "Control", "Rot": [1, 0, 0], "Properties": {"Index": 0}})",
         "Gizmos[0]:Rot field is invalid"},
        {R"({"GizmoType": "Control"})", "Gizmos[0]:Properties block is required for Control gizmos"},
        {R"({"GizmoType": "Hand", "Properties": [0]})", "Gizmos[0]:Properties block is required for Hand gizmos"},
        // Needed whatever the mask says.
        {R"({"GizmoType": "EyeFixation"})", "Gizmos[0]:Properties block is required for EyeFixation gizmos",
         FilterGizmoTransforms},
        {R"({"GizmoType": "Control", "Properties": {}})",
         "Gizmos[0]:Properties:Index field is required for Control gizmos"},
        {R"({"GizmoType": "ImageTarget", "Properties": {}})",
         "Gizmos[0]:Properties:Index field is required for ImageTarget gizmos"},
        // Indexes that address no controller, hand or target.
        {R"({"GizmoType": "Control", "Properties": {"Index": 2}})",
         "Gizmos[0]:Properties:Index field is invalid for Control gizmos"},
        {R"({"GizmoType": "Control", "Properties": {"Index": 0.5}})",
         "Gizmos[0]:Properties:Index field is invalid for Control gizmos"},
        {R"({"GizmoType": "Hand", "Properties": {"Index": -1}})",
         "Gizmos[0]:Properties:Index field is invalid for Hand gizmos"},
        {R"({"GizmoType": "Hand", "Properties": {"Index": "left"}})",
         "Gizmos[0]:Properties:Index field is invalid for Hand gizmos"},
        {R"({"GizmoType": "ImageTarget", "Properties": {"Index": "seven"}})",
         "Gizmos[0]:Properties:Index field is invalid for ImageTarget gizmos"},
        {R"({"GizmoType": "ImageTarget", "Properties": {"Index": -3}})",
         "Gizmos[0]:Properties:Index field is invalid for ImageTarget gizmos"},
        {R"({"GizmoType": "ImageTarget", "Properties": {"Index": "18446744073709551615"}})",
         "Gizmos[0] Unable to create image target 18446744073709551615"},
        // Controller state.
        {R"({"GizmoType": "Control", "Properties": {"Index": 0, "TouchPosAndForce": 5}})",
         "Gizmos[0]:Properties:TouchPosAndForce field is not an array"},
        {R"({"GizmoType": "Control", "Properties": {"Index": 0, "TouchPosAndForce": [3]}})",
         "Gizmos[0]:Properties:TouchPosAndForce field is not an array"},
        {R"({"GizmoType": "Control", "Properties": {"Index": 0, "TouchPosAndForce": [[1, 2]]}})",
         "Gizmos[0]:Properties:TouchPosAndForce field is an invalid array for vec3"},
        {R"({"GizmoType": "Control", "Properties": {"Index": 0, "TouchActive": {}}})",
         "Gizmos[0]:Properties:TouchActive field is not an array"},
        {R"({"GizmoType": "Control", "Properties": {"Index": 0, "PosAndForce": [1]}})",
         "Gizmos[0]:Properties:PosAndForce field is invalid for Control gizmos"},
        {R"({"GizmoType": "Control", "Properties": {"Index": 0, "GestureType": 12}})",
         "Gizmos[0]:Properties:GestureType field is invalid for Control gizmos"},
        {R"({"GizmoType": "Control", "Properties": {"Index": 0, "ControllerType": 3}})",
         "Gizmos[0]:Properties:ControllerType field is invalid for Control gizmos"},
        {R"({"GizmoType": "Control", "Properties": {"Index": 0, "DOF": -1}})",
         "Gizmos[0]:Properties:DOF field is invalid for Control gizmos"},
        {R"({"GizmoType": "Control", "Properties": {"Index": 0, "HardwareIndex": 256}})",
         "Gizmos[0]:Properties:HardwareIndex field is invalid for Control gizmos"},
        // Hand state.
        {R"({"GizmoType": "Hand", "Properties": {"Index": 1, "KeyposeConfidence": "high"}})",
         "Gizmos[0]:Properties:KeyposeConfidence field is not an array"},
        {R"({"GizmoType": "Hand", "Properties": {"Index": 1, "KeypointsMask": {}}})",
         "Gizmos[0]:Properties:KeypointsMask field is not an array"},
        {R"({"GizmoType": "Hand", "Properties": {"Index": 1, "HandCenterNormalized": [1, 2, 3, 4]}})",
         "Gizmos[0]:Properties:HandCenterNormalized field is invalid for Hand gizmos"},
        {R"({"GizmoType": "Hand", "Properties": {"Index": 1, "Keypose": 11}})",
         "Gizmos[0]:Properties:Keypose field is invalid for Hand gizmos"},
        // Eye state the device cannot publish.
        {R"({"GizmoType": "EyeFixation", "Properties": {"Error": 2}})",
         "Gizmos[0]:Properties:Error field is invalid for EyeFixation gizmos"},
        {R"({"GizmoType": "EyeFixation", "Properties": {"CalibrationStatus": 3}})",
         "Gizmos[0]:Properties:CalibrationStatus field is invalid for EyeFixation gizmos"},
    };
    for (const Case& c : cases) {
        // Adds the bad entry's JSON to a failure message, since the checks in the loop are the
        // same lines for all rows.
        SCOPED_TRACE(c.gizmo);
        // The good entry after the bad one is never reached.
        const SectionRun run =
            LoadGizmos(std::string(c.gizmo) + R"(, {"GizmoType": "Control", "Properties": {"Index": 0,
                "TriggerNormalized": 0.5}})",
                       c.mask);
        EXPECT_FALSE(run.result);
        EXPECT_EQ(run.errors, c.error);
        // The good entry would set this trigger to 0.5, so zero shows that the section stopped at
        // the bad one.
        EXPECT_EQ(m_input->GetInputState(0).trigger, 0.0f);
    }

    // Calls RunSection directly because the LoadGizmos helper puts its text inside an array, and
    // here "Gizmos" itself must be something else.
    const SectionRun notAnArray = RunSection(*m_server, R"({"Gizmos": {}})", [](SessionLoadContext& context) {
        return session::LoadGizmos(context, kSessionFilterAll);
    });
    EXPECT_FALSE(notAnArray.result);
    EXPECT_EQ(notAnArray.errors, "Gizmos block is not an array");
}


// The writer takes each gizmo's state from the sample its tracker holds and
// its pose from the gizmo; the reader puts both into the device. Every field
// the writer saves must come back into the device as the sample had it.
TEST_F(SessionGizmosTest, ASavedSessionPutsEveryGizmosPoseAndStateBackIntoItsDevice) {
    // Turned off so that the key point masks compared at the end can come from the session and not
    // from the mock.
    m_hands->GetConfigurationState().SetBool("EmitMockKeypoints", false);
    Scene& scene = m_server->GetScene();
    // The positions and rotations all differ, so a pose that ends up in another kind's device
    // shows. The controller turns about a slanted axis, which gives its quaternion more than one
    // nonzero vector part. That axis is normalized because glm::angleAxis expects a unit vector.
    const glm::vec3 controllerPosition(0.25f, 1.1f, -0.4f);
    const glm::quat controllerRotation = glm::angleAxis(glm::radians(40.0f), glm::normalize(glm::vec3(1, 1, 0)));
    const glm::vec3 handPosition(-0.2f, 0.9f, -0.35f);
    const glm::quat handRotation = glm::angleAxis(glm::radians(-25.0f), glm::vec3(0.0f, 0.0f, 1.0f));
    const glm::vec3 eyePosition(0.1f, 1.6f, -1.5f);
    const glm::vec3 targetPosition(0.75f, 1.25f, -2.0f);
    const glm::quat targetRotation = glm::angleAxis(glm::radians(120.0f), glm::vec3(0.0f, 1.0f, 0.0f));
    constexpr uint64_t kTarget = 5;
    // Poses go in through the devices' dispatchers, the same ones the trackers below are built on,
    // so the gizmos pick them up when they are updated.
    m_input->GetTransformDispatcher(1)->ResetTransform(controllerPosition, controllerRotation);
    m_hands->GetHandCenterDispatcher(1)->ResetTransform(handPosition, handRotation);
    m_eyes->GetFixationTransformDispatcher()->ResetTransform(eyePosition, glm::quat(1.0f, 0.0f, 0.0f, 0.0f));

    // Controller 1.
    test::SampleSource<ch::InputControllerDataEvent> controllerSamples;
    auto controllerTracker =
        std::make_shared<InputControllerTracker>(m_input->GetTransformDispatcher(1), &controllerSamples.observer);
    auto controllerGizmo = std::make_shared<InputControllerGizmo>(&scene, Uuid());
    // Without the device the gizmo draws nothing; it still saves.
    controllerGizmo->InitGizmo(controllerTracker, std::weak_ptr<sd::InputSparseDevice>(), 1);
    ch::InputControllerDataEvent controllerEvent;
    // These pointers into the event (controller and gesture here, left, right and eyes further
    // down) are used again after the load as the expected values. The events must therefore stay
    // in scope and unchanged to the end of the test.
    auto* controller = controllerEvent.mutable_state()->mutable_controller();
    for (const auto& [x, y, z] : {std::tuple{0.5f, -0.5f, 0.25f}, std::tuple{-0.75f, 0.125f, 1.0f}}) {
        auto* touch = controller->add_touch_pos_and_force();
        touch->set_x(x);
        touch->set_y(y);
        touch->set_z(z);
    }
    controller->set_trigger_normalized(0.625f);
    controller->set_bs_move(true);
    controller->set_bs_app(false);
    controller->set_bs_bumper(true);
    controller->set_bs_home_tap(true);
    // The two values differ, so a swapped order of the touches would show here as well as in their
    // positions.
    controller->add_touch_active(false);
    controller->add_touch_active(true);
    controller->set_connected(true);
    auto* gesture = controller->mutable_touchpad_gesture();
    // 0.3 and -0.4 have no exact binary form, yet they are compared with EXPECT_EQ after the load.
    // The session text must hold enough digits to give the same float back; nine significant ones
    // are enough for any float.
    gesture->mutable_pos_and_force()->set_x(0.3f);
    gesture->mutable_pos_and_force()->set_y(-0.4f);
    gesture->mutable_pos_and_force()->set_z(0.5f);
    // A field that is missing from a session loads as 0, so the enum values here are nonzero: one
    // lost in the save or the load can't pass unnoticed.
    gesture->set_type(static_cast<sd::QVInputControllerTouchpadGestureType>(3));
    gesture->set_direction(static_cast<sd::QVInputControllerTouchpadGestureDirection>(2));
    gesture->set_speed(1.5f);
    gesture->set_distance(2.25f);
    gesture->set_finger_gap(0.125f);
    gesture->set_radius(0.375f);
    gesture->set_angle(33.0f);
    controller->set_touchpad_gesture_state(static_cast<sd::QVInputControllerTouchpadGestureState>(1));
    controller->set_controller_type(static_cast<sd::QVInputControllerType>(2));
    controller->set_dof(static_cast<sd::QVInputControllerDof>(1));
    // The device keeps each controller's own hardware index whatever a state
    // says; its samples carry that one.
    controller->set_hardware_index(1);
    // The sample has to be pushed before the update, since it is UpdateTracker that takes it into
    // the tracker, where the save finds it.
    controllerSamples.Push(controllerEvent);
    controllerTracker->UpdateTracker();

    // Both hands, their trackers on one observer as the server makes them:
    // the left hand's tracker polls first and takes the sample that holds
    // both hands.
    test::SampleSource<ch::HandTrackingDataEvent> handSamples;
    auto handSample = std::make_shared<HandGestureTracker::SharedSample>();
    auto leftHandTracker = std::make_shared<HandGestureTracker>(0, m_hands->GetHandCenterDispatcher(0),
                                                                &handSamples.observer, handSample);
    auto leftHandGizmo = std::make_shared<HandGestureGizmo>(&scene, Uuid());
    leftHandGizmo->InitGizmo(leftHandTracker, nullptr, 0, nullptr);
    auto handTracker = std::make_shared<HandGestureTracker>(1, m_hands->GetHandCenterDispatcher(1),
                                                            &handSamples.observer, handSample);
    auto handGizmo = std::make_shared<HandGestureGizmo>(&scene, Uuid());
    handGizmo->InitGizmo(handTracker, nullptr, 1, nullptr);
    ch::HandTrackingDataEvent handEvent;
    // The left hand fills just the first entry of each list, while the right hand below fills the
    // ten confidences and the 24 mask entries, so short and full lists both go through the file.
    auto* left = handEvent.mutable_data()->mutable_left_hand_state();
    left->set_keypose(static_cast<sd::QVHandTrackingKeyPose>(2));
    left->set_hand_confidence(0.125f);
    left->add_keypose_confidence(0.75f);
    left->add_keypose_confidence_filtered(0.375f);
    left->add_keypoints_mask(true);
    left->mutable_hand_center_normalized()->set_x(-0.25f);
    auto* right = handEvent.mutable_data()->mutable_right_hand_state();
    right->set_keypose(static_cast<sd::QVHandTrackingKeyPose>(4));
    right->set_hand_confidence(0.875f);
    // Gives 0.05, 0.10 and so on up to 0.50. No two entries are alike, so a wrong order or a
    // shifted index is caught.
    for (int i = 0; i < 10; ++i) {
        right->add_keypose_confidence(0.05f * static_cast<float>(i + 1));
    }
    right->add_keypose_confidence_filtered(0.5f);
    right->add_keypose_confidence_filtered(0.25f);
    // True at 0, 3, 6 and so on up to 21, which makes 8 of the 24. A mask shifted by one or two
    // places would not match.
    for (int i = 0; i < 24; ++i) {
        right->add_keypoints_mask(i % 3 == 0);
    }
    right->mutable_hand_center_normalized()->set_x(0.1f);
    right->mutable_hand_center_normalized()->set_y(-0.2f);
    right->mutable_hand_center_normalized()->set_z(0.3f);
    handSamples.Push(handEvent);
    // One push serves two updates. The left tracker takes the sample off the shared observer, so
    // the right one depends on handSample for its hand; the right hand's checks at the end would
    // fail if it were not passed on.
    leftHandTracker->UpdateTracker();
    handTracker->UpdateTracker();

    // The eyes.
    test::SampleSource<ch::EyeTrackingStateDataEvent> eyeSamples;
    auto eyeTracker = std::make_shared<EyeFixationTracker>(m_eyes->GetFixationTransformDispatcher(),
                                                           &eyeSamples.observer);
    auto eyeGizmo = std::make_shared<EyeFixationGizmo>(&scene, Uuid());
    eyeGizmo->InitGizmo(eyeTracker, nullptr, nullptr, 30.0f);
    ch::EyeTrackingStateDataEvent eyeEvent;
    auto* eyes = eyeEvent.mutable_state();
    // Three different confidences and two different blinks, so exchanged fields do not go
    // unnoticed.
    eyes->set_fixation_confidence(0.75f);
    eyes->set_left_center_confidence(0.5f);
    eyes->set_right_center_confidence(0.25f);
    eyes->set_left_blink(true);
    eyes->set_right_blink(false);
    eyes->set_error(static_cast<sd::QVEyeTrackingError>(1));
    eyes->set_calibration_status(static_cast<sd::QVEyeTrackingCalibrationStatus>(2));
    eyeSamples.Push(eyeEvent);
    eyeTracker->UpdateTracker();

    // The gizmos made by hand join the scene so that the save includes them, and UpdateGizmo moves
    // each tracker's pose into its gizmo, where the writer reads it. The vector's element type is
    // written out because the four pointers have different types.
    for (const std::shared_ptr<GizmoNode>& gizmo :
         std::vector<std::shared_ptr<GizmoNode>>{controllerGizmo, leftHandGizmo, handGizmo, eyeGizmo}) {
        ASSERT_TRUE(scene.AddGizmo(gizmo));
        gizmo->UpdateGizmo(0);
    }

    // An image target, moved.
    ASSERT_TRUE(Provider().AddImageTargetWithHandle(kTarget));
    std::shared_ptr<sd::ImageTrackingSparseDevice> targets = Provider().GetImageTrackingSparseDevice();
    ASSERT_TRUE(targets);
    // The target's gizmo is made by the provider, not by the test. Moving the dispatcher alone is
    // not enough for the save: the pose reaches the gizmo with the UpdateGizmo call below.
    targets->GetTargetTransformDispatcher(kTarget)->ResetTransform(targetPosition, targetRotation);
    std::shared_ptr<ImageTargetGizmo> targetGizmo = Provider().GetImageTargetGizmo(kTarget).lock();
    ASSERT_TRUE(targetGizmo);
    targetGizmo->UpdateGizmo(0);
    // Checked before the save, so that a pose that never reached a gizmo is reported here and not
    // as a fault of saving or loading.
    EXPECT_TRUE(Near(controllerGizmo->GetWorldPosition(), controllerPosition, kSessionGizmoTolerance));
    EXPECT_TRUE(Near(targetGizmo->GetWorldPosition(), targetPosition, kSessionGizmoTolerance));

    const std::string path = standin::test::UsePrivateHome() + standin::test::UniqueName("gizmos") + ".session";
    ASSERT_TRUE(m_server->SaveSession(path, kSessionFilterAll));

    // Everything the load must put back is moved or reset first.
    for (const auto& dispatcher : {m_input->GetTransformDispatcher(1), m_hands->GetHandCenterDispatcher(1),
                                   m_eyes->GetFixationTransformDispatcher()}) {
        // Without this reset the pose checks at the end would pass even if the load did nothing.
        // The left hand's centre is not reset, as its pose is not compared.
        dispatcher->ResetTransform(glm::vec3(0.0f), glm::quat(1.0f, 0.0f, 0.0f, 0.0f));
    }
    // The target is moved but not removed, so the load meets a handle that is already allocated
    // and has to move that target.
    targets->GetTargetTransformDispatcher(kTarget)->ResetTransform(glm::vec3(0.0f), glm::quat(1.0f, 0.0f, 0.0f, 0.0f));
    ASSERT_TRUE(m_input->SetInputState(InputControllerState(), 1));
    // A trigger set through its command before the load.
    ASSERT_TRUE(m_input->SetInputControllerTrigger(1, 0.1f));
    // Empty records for both hands: the saved confidences and masks can then only come back
    // through the load.
    ASSERT_TRUE(m_hands->SetHandTrackingState(0, sd::HandStateRecord()));
    ASSERT_TRUE(m_hands->SetHandTrackingState(1, sd::HandStateRecord()));
    // Each value is set to something other than the saved one: confidence 1.0 against 0.75, error
    // 0 against 1, calibration status 0 against 2. The left blink goes to false against a saved
    // true.
    ASSERT_TRUE(m_eyes->SetFixationConfidence(1.0f) && m_eyes->SetError(0) && m_eyes->SetCalibrationStatus(0));
    m_eyes->SetLeftBlink(false);

    // The devices are read right after this call, so the load has to be complete when it returns.
    // The streamed error text is evaluated just when the assertion fails, so on success the errors
    // are still there to be checked by the next statement.
    SessionLoader& loader = m_server->GetLoaderManager().GetSessionLoader();
    ASSERT_TRUE(loader.LoadSession(path, m_server.get(), false, true, Uuid(), kSessionFilterAll, false))
        << m_server->GetLoaderManager().TakeLoadErrors();
    EXPECT_EQ(m_server->GetLoaderManager().TakeLoadErrors(), "");

    EXPECT_TRUE(Near(m_input->GetTransformDispatcher(1)->GetPosition(), controllerPosition, kSessionGizmoTolerance));
    EXPECT_TRUE(Near(m_input->GetTransformDispatcher(1)->GetOrientation(), controllerRotation, kSessionGizmoTolerance));
    const InputControllerState state = m_input->GetInputState(1);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(state.touches[i].x, controller->touch_pos_and_force(i).x());
        EXPECT_EQ(state.touches[i].y, controller->touch_pos_and_force(i).y());
        EXPECT_EQ(state.touches[i].z, controller->touch_pos_and_force(i).z());
        EXPECT_EQ(state.touchActive[i], controller->touch_active(i));
    }
    // The saved 0.625 must win over the 0.1 that the trigger command set before the load, both in
    // the state and in the command's own getter.
    EXPECT_EQ(state.trigger, controller->trigger_normalized());
    // The command answers what the channel publishes.
    EXPECT_EQ(m_input->GetInputControllerTrigger(1), controller->trigger_normalized());
    // Here the buttons are addressed by their enum names, which ties the named fields of the
    // message to the positions in the device's array.
    EXPECT_EQ(state.buttons[sd::QVInputControllerButton_Move], controller->bs_move());
    EXPECT_EQ(state.buttons[sd::QVInputControllerButton_App], controller->bs_app());
    EXPECT_EQ(state.buttons[sd::QVInputControllerButton_Bumper], controller->bs_bumper());
    EXPECT_EQ(state.buttons[sd::QVInputControllerButton_HomeTap], controller->bs_home_tap());
    EXPECT_EQ(state.connected, controller->connected());
    EXPECT_EQ(state.gesture.posAndForce.x, gesture->pos_and_force().x());
    EXPECT_EQ(state.gesture.posAndForce.y, gesture->pos_and_force().y());
    EXPECT_EQ(state.gesture.posAndForce.z, gesture->pos_and_force().z());
    EXPECT_EQ(state.gesture.type, gesture->type());
    EXPECT_EQ(state.gesture.direction, gesture->direction());
    EXPECT_EQ(state.gesture.speed, gesture->speed());
    EXPECT_EQ(state.gesture.distance, gesture->distance());
    EXPECT_EQ(state.gesture.fingerGap, gesture->finger_gap());
    EXPECT_EQ(state.gesture.radius, gesture->radius());
    EXPECT_EQ(state.gesture.angle, gesture->angle());
    EXPECT_EQ(state.gestureState, controller->touchpad_gesture_state());
    EXPECT_EQ(state.controllerType, controller->controller_type());
    EXPECT_EQ(state.dof, controller->dof());
    EXPECT_EQ(state.hardwareIndex, controller->hardware_index());

    EXPECT_TRUE(Near(m_hands->GetHandCenterDispatcher(1)->GetPosition(), handPosition, kSessionGizmoTolerance));
    EXPECT_TRUE(Near(m_hands->GetHandCenterDispatcher(1)->GetOrientation(), handRotation, kSessionGizmoTolerance));
    // Index 0 is compared with the left hand's message and index 1 with the right hand's, so a
    // load that swapped the hands would fail on the key pose already (2 against 4).
    for (const auto& [index, saved] : {std::pair{0, left}, std::pair{1, right}}) {
        SCOPED_TRACE(index);
        sd::HandStateRecord hand;
        ASSERT_TRUE(m_hands->GetHandTrackingState(index, hand));
        EXPECT_EQ(hand.keypose, saved->keypose());
        EXPECT_EQ(hand.hand_confidence, saved->hand_confidence());
        // The loops run over the saved lists, so the left hand is compared in one entry per list
        // and the right hand in all ten confidences, two filtered ones and 24 mask values.
        for (int i = 0; i < saved->keypose_confidence_size(); ++i) {
            EXPECT_EQ(hand.keypose_confidence[i], saved->keypose_confidence(i)) << i;
        }
        for (int i = 0; i < saved->keypose_confidence_filtered_size(); ++i) {
            EXPECT_EQ(hand.keypose_confidence_filtered[i], saved->keypose_confidence_filtered(i)) << i;
        }
        for (int i = 0; i < saved->keypoints_mask_size(); ++i) {
            EXPECT_EQ(hand.keypoints_mask[i], saved->keypoints_mask(i)) << i;
        }
        EXPECT_EQ(hand.hand_center_normalized.x, saved->hand_center_normalized().x());
        EXPECT_EQ(hand.hand_center_normalized.y, saved->hand_center_normalized().y());
        EXPECT_EQ(hand.hand_center_normalized.z, saved->hand_center_normalized().z());
    }

    EXPECT_TRUE(Near(m_eyes->GetFixationTransformDispatcher()->GetPosition(), eyePosition, kSessionGizmoTolerance));
    const sd::EyeTrackingState eyeState = m_eyes->GetEyeTrackingState();
    EXPECT_EQ(eyeState.fixationConfidence, eyes->fixation_confidence());
    EXPECT_EQ(eyeState.leftCenterConfidence, eyes->left_center_confidence());
    EXPECT_EQ(eyeState.rightCenterConfidence, eyes->right_center_confidence());
    EXPECT_EQ(eyeState.leftBlink, eyes->left_blink());
    EXPECT_EQ(eyeState.rightBlink, eyes->right_blink());
    EXPECT_EQ(eyeState.error, eyes->error());
    EXPECT_EQ(eyeState.calibrationStatus, eyes->calibration_status());

    EXPECT_TRUE(Provider().IsImageTargetAllocated(kTarget));
    // Fetched anew from the device and not kept from before the load, so the check looks at the
    // dispatcher the device uses now, even if the load replaced it.
    std::shared_ptr<TransformDispatcher> target = targets->GetTargetTransformDispatcher(kTarget);
    ASSERT_TRUE(target);
    EXPECT_TRUE(Near(target->GetPosition(), targetPosition, kSessionGizmoTolerance));
    EXPECT_TRUE(Near(target->GetOrientation(), targetRotation, kSessionGizmoTolerance));
}

}  // namespace
}  // namespace qv
