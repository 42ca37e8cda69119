// The sample room's layout: the one place that states its dimensions. The
// generator builds the room's models from it, and tests and benchmarks that
// run against the room read it from here.
#pragma once

namespace qv::sampleroom {

// File names: the packed room in the server's data directory, and the
// archive's manifest.
constexpr const char* kArchiveName = "SampleRoom.room";
constexpr const char* kDataRelativePath = "rooms/SampleRoom.room";
constexpr const char* kRoomNodeName = "SampleRoom";

// Metres, right-handed, y up. A box room whose floor lies at y = 0, centred
// on the origin in x and z.
constexpr float kWidth = 4.0f;   // along x
constexpr float kHeight = 2.5f;  // along y
constexpr float kDepth = 3.0f;   // along z
constexpr float kMinX = -kWidth / 2.0f;
constexpr float kMaxX = kWidth / 2.0f;
constexpr float kFloorY = 0.0f;
constexpr float kCeilingY = kHeight;
constexpr float kMinZ = -kDepth / 2.0f;
constexpr float kMaxZ = kDepth / 2.0f;

// An axis-aligned box: its least and greatest corners.
struct Box {
    float minX, minY, minZ;
    float maxX, maxY, maxZ;
};

// The table: a top whose upper face is at y = 0.75 and four legs, standing
// off the room's centre lines, towards the far (-z) wall and the +x side.
constexpr float kTableTopY = 0.75f;
constexpr float kTableTopThickness = 0.04f;
constexpr float kTableLegSide = 0.05f;
constexpr Box kTableTop = {0.4f, kTableTopY - kTableTopThickness, -1.0f, 1.6f, kTableTopY, -0.3f};

// The cabinet: a closed box against the far wall on the -x side.
constexpr Box kCabinet = {-1.8f, 0.0f, -1.45f, -1.0f, 1.0f, -1.05f};

// Where the user stands: the head-pose device's starting position, at
// standing height in the +x, +z corner, and its starting rotation in Euler
// degrees (pitch about x, yaw about y): turned towards -x and looking a
// little down, so that the first device view (45 degrees square) holds the
// table and the cabinet.
constexpr float kHeadStartX = 1.85f;
constexpr float kHeadStartY = 1.6f;
constexpr float kHeadStartZ = 1.45f;
constexpr float kHeadStartPitch = -20.0f;
constexpr float kHeadStartYaw = 32.5f;

// The light: a point light below the ceiling's centre.
constexpr float kLightY = kCeilingY - 0.1f;

}  // namespace qv::sampleroom
