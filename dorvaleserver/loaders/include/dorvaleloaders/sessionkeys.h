// The session file's keys and fixed values, shared by its writer, its reader
// and its upgrader.
#pragma once

namespace qv::sessionkeys {

// Header.
inline constexpr const char* kManifestType = "ManifestType";
// A room manifest with this value goes to the session loader; one without the key is read as the
// deprecated room format, and an unknown value is refused.
inline constexpr const char* kManifestTypeSession = "Session";
inline constexpr const char* kVersion = "Version";
// Tells a reader which names to expect: a version 1 file may call the scene view camera "Minimap",
// a version 2 file "SceneView". Renaming a key or value below changes what existing files mean, so
// it needs a higher number here and an upgrade step.
inline constexpr int kCurrentVersion = 2;
inline constexpr const char* kHandedness = "Handedness";
inline constexpr const char* kHandednessRight = "Right";
inline constexpr const char* kHandednessLeft = "Left";
inline constexpr const char* kRootPath = "RootPath";

// Sections.
inline constexpr const char* kCameras = "Cameras";
// Shares the filter bit 0x02 with the scene graph, because models refer to their media by id and
// those references have to resolve inside the same file.
inline constexpr const char* kMedia = "Media";
inline constexpr const char* kSceneGraph = "SceneGraph";
// Two filter bits lead to this section: mask 0x04 gives poses, 0x08 device states, 0x0C both,
// while 0x03 leaves the section out.
inline constexpr const char* kGizmos = "Gizmos";
inline constexpr const char* kPCFs = "PCFs";
inline constexpr const char* kObservedGeometry = "ObservedGeometry";

// Shared by several objects.
inline constexpr const char* kPos = "Pos";
// Four numbers with the real part first, so the identity is [1, 0, 0, 0]. The order matters: the
// identity written as [0, 0, 0, 1] would read back as a half turn about z.
inline constexpr const char* kRot = "Rot";
inline constexpr const char* kScale = "Scale";
inline constexpr const char* kProperties = "Properties";
inline constexpr const char* kIndex = "Index";
inline constexpr const char* kMediaID = "MediaID";

// Cameras.
inline constexpr const char* kCamera = "Camera";
inline constexpr const char* kCameraSceneView = "SceneView";
inline constexpr const char* kCameraHeadpose = "Headpose";
inline constexpr const char* kCameraMinimap = "Minimap";  // the scene view's name before version 2

// Media.
inline constexpr const char* kRootID = "RootID";
inline constexpr const char* kPath = "Path";
// A media entry lacking this makes the whole save fail instead of being skipped; the previous file
// at the path then stays.
inline constexpr const char* kHashType = "HashType";
inline constexpr const char* kHash = "Hash";

// Nodes.
inline constexpr const char* kNodeID = "NodeID";
inline constexpr const char* kNodeType = "NodeType";
inline constexpr const char* kNodeName = "NodeName";
inline constexpr const char* kObjectType = "ObjectType";
// Entries count toward MaxRoomElements at any depth: a node with 3 children that have 2 each adds
// 1 + 3 + 6 = 10.
inline constexpr const char* kChildren = "Children";
// Absent: selectable (a node's default); written only as false.
inline constexpr const char* kSelectable = "Selectable";
inline constexpr const char* kNodeTypeNode = "Node";
inline constexpr const char* kNodeTypeModel = "Model";
inline constexpr const char* kNodeTypeRoom = "Room";
inline constexpr const char* kNodeTypeLight = "Light";
inline constexpr const char* kNodeTypePrimitive = "Primitive";
// Same text as kNodeTypeNode but a value of another key. The sets differ ("Model" is only a node
// type, "Wall" only an object type), so pick the constant by its key.
inline constexpr const char* kObjectTypeNode = "Node";
inline constexpr const char* kObjectTypeRoom = "Room";
inline constexpr const char* kObjectTypeLight = "Light";
inline constexpr const char* kObjectTypeObject = "Object";
inline constexpr const char* kObjectTypeCeiling = "Ceiling";
inline constexpr const char* kObjectTypeFloor = "Floor";
inline constexpr const char* kObjectTypeWall = "Wall";
inline constexpr const char* kPrimitiveType = "PrimitiveType";
inline constexpr const char* kLightType = "LightType";
inline constexpr const char* kLightTypeDirectional = "Directional";
inline constexpr const char* kLightTypePoint = "Point";
inline constexpr const char* kLightTypeSpot = "Spot";
inline constexpr const char* kColor = "Color";
// Must be finite, like every number saved: JSON has no NaN or infinity, and such a value fails the
// save.
inline constexpr const char* kIntensity = "Intensity";
inline constexpr const char* kRange = "Range";
inline constexpr const char* kConeAngle = "ConeAngle";

// Gizmos.
inline constexpr const char* kGizmoType = "GizmoType";
inline constexpr const char* kGizmoTypeControl = "Control";
inline constexpr const char* kGizmoTypeHand = "Hand";
inline constexpr const char* kGizmoTypeImageTarget = "ImageTarget";
inline constexpr const char* kGizmoTypeEyeFixation = "EyeFixation";
// Controller state.
inline constexpr const char* kTouchPosAndForce = "TouchPosAndForce";
inline constexpr const char* kTriggerNormalized = "TriggerNormalized";
inline constexpr const char* kBSMove = "BSMove";
inline constexpr const char* kBSApp = "BSApp";
inline constexpr const char* kBSBumper = "BSBumper";
inline constexpr const char* kBSHomeTap = "BSHomeTap";
inline constexpr const char* kTouchActive = "TouchActive";
inline constexpr const char* kConnected = "Connected";
inline constexpr const char* kPosAndForce = "PosAndForce";
inline constexpr const char* kGestureType = "GestureType";
inline constexpr const char* kDirection = "Direction";
inline constexpr const char* kSpeed = "Speed";
inline constexpr const char* kDistance = "Distance";
inline constexpr const char* kFingerGap = "FingerGap";
inline constexpr const char* kRadius = "Radius";
inline constexpr const char* kAngle = "Angle";
inline constexpr const char* kTouchpadGestureState = "TouchpadGestureState";
inline constexpr const char* kControllerType = "ControllerType";
inline constexpr const char* kDOF = "DOF";
inline constexpr const char* kHardwareIndex = "HardwareIndex";
// Hand state.
inline constexpr const char* kKeypose = "Keypose";
inline constexpr const char* kHandConfidence = "HandConfidence";
inline constexpr const char* kKeyposeConfidence = "KeyposeConfidence";
inline constexpr const char* kKeyposeConfidenceFiltered = "KeyposeConfidenceFiltered";
inline constexpr const char* kKeypointsMask = "KeypointsMask";
inline constexpr const char* kHandCenterNormalized = "HandCenterNormalized";
// Eye state.
inline constexpr const char* kFixationConfidence = "FixationConfidence";
inline constexpr const char* kLeftCenterConfidence = "LeftCenterConfidence";
inline constexpr const char* kRightCenterConfidence = "RightCenterConfidence";
inline constexpr const char* kLeftBlink = "LeftBlink";
inline constexpr const char* kRightBlink = "RightBlink";
inline constexpr const char* kError = "Error";
inline constexpr const char* kCalibrationStatus = "CalibrationStatus";

// PCFs.
inline constexpr const char* kPCFID = "PCFID";

// Observed geometry.
inline constexpr const char* kBlockAddress = "BlockAddress";
inline constexpr const char* kObservedMap = "ObservedMap";
// Refers to an entry of the saved node's mesh; geometry for an entry that mesh lacks is left out,
// so the index resolves on loading.
inline constexpr const char* kMeshEntryIndex = "MeshEntryIndex";
// These numbers are not room elements, unlike the map entries: a block with 2 map entries of 500
// faces each counts 1 + 2 = 3.
inline constexpr const char* kObservedFaces = "ObservedFaces";

}  // namespace qv::sessionkeys
