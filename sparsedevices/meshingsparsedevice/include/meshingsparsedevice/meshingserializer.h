// MeshingSerializer: what the meshing device asks to advance each pending
// request, and the two samples it publishes for a finished one.
#pragma once

#include <cstdint>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include <devicekind/kindchannels.h>
#include <utils/qvplatformtypes.h>

#include "channels.pb.h"

namespace qv::sd {

// In-memory records the publishing operations read; every pointer is not
// owned and must hold the count it goes with.
struct ExtentsRecord {
    glm::vec3 center{0.0f};
    glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
    glm::vec3 extents{0.0f};
};

struct BlockInfoRecord {
    ::QVCoordinateFrameUID blockUid;
    ExtentsRecord extents;
    uint64_t timestamp = 0;
    int32_t meshState = 0;  // a QVMeshingMeshState value
};

struct MeshInfoRecord {
    uint64_t timestamp = 0;
    uint32_t blockCount = 0;
    const BlockInfoRecord* blocks = nullptr;
};

struct BlockMeshRecord {
    int32_t result = 0;  // a QVMeshingResult value
    ::QVCoordinateFrameUID blockUid;
    uint32_t level = 0;
    uint32_t flags = 0;
    uint16_t indexCount = 0;
    uint32_t vertexCount = 0;
    const glm::vec3* vertices = nullptr;
    const uint16_t* indices = nullptr;
    const glm::vec3* normals = nullptr;   // vertexCount of them, or null
    const float* confidences = nullptr;  // vertexCount of them, or null
};

struct MeshRecord {
    int32_t result = 0;  // a QVMeshingResult value
    uint64_t timestamp = 0;
    uint32_t blockCount = 0;
    const BlockMeshRecord* blocks = nullptr;
};

// The device owns its serializer and calls it on its thread. A poll returns
// 1 while the request is still pending; any other value ends it (the
// serializer has published its result then). This base ends every request
// at once and publishes nothing.
class MeshingSerializer {
public:
    static constexpr int kPending = 1;

    virtual ~MeshingSerializer() = default;

    virtual int PollForMeshInfo(uint64_t clientHandle, uint64_t requestHandle);
    virtual int PollForMesh(uint64_t clientHandle, uint64_t requestHandle);

    // Keeps the device's two producers (not owned); true.
    bool Init(KindProducer<ch::MeshInfoDataEvent>* meshInfoProducer, KindProducer<ch::MeshDataEvent>* meshProducer);

    // One sample naming requestHandle with result; for result 0 also the
    // record's time and blocks (mesh: result field 3 is the record's, else 1
    // and no blocks). False, nothing sent, without a producer (before Init).
    bool SendMeshInfo(const MeshInfoRecord& info, uint64_t requestHandle, int result);
    bool SendMesh(const MeshRecord& mesh, uint64_t requestHandle, int result);

protected:
    KindProducer<ch::MeshInfoDataEvent>* GetMeshInfoProducer() const { return m_meshInfoProducer; }
    KindProducer<ch::MeshDataEvent>* GetMeshProducer() const { return m_meshProducer; }

private:
    KindProducer<ch::MeshInfoDataEvent>* m_meshInfoProducer = nullptr;
    KindProducer<ch::MeshDataEvent>* m_meshProducer = nullptr;
};

}  // namespace qv::sd
