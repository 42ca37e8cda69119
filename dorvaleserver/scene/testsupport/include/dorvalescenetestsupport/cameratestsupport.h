// Test helpers for the cameras: matrix comparison and graphics-contract
// samples.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include <channels.pb.h>

namespace qv::test {

// Compares camera matrices and builds the graphics contracts that camera tests take as input. A
// failed comparison names its column and row, and the loop carries on, so one run shows each
// element that differs. Contracts are filled from per-eye samples in the order given and handed
// out as shared const messages.
inline void ExpectMatrixNear(const glm::mat4& actual, const glm::mat4& expected, float tolerance = 1e-5f) {
    for (int column = 0; column < 4; ++column) {
        for (int row = 0; row < 4; ++row) {
            EXPECT_NEAR(actual[column][row], expected[column][row], tolerance) << "[" << column << "][" << row << "]";
        }
    }
}

// MakeContract reads position as a translation and valueCount as the number of leading projection
// elements to send. It must not exceed 16; a smaller count gives an incomplete matrix.
struct ContractEye {
    glm::vec3 position;
    glm::mat4 projection;
    int valueCount = 16;  // how many matrix values the message carries
};

// A contract of the given eyes (left first) and eye image size.
inline std::shared_ptr<const ch::GraphicsContractChannelDataEvent> MakeContract(
    uint64_t id, const std::vector<ContractEye>& eyes, float width, float height, bool finiteFar = false,
    bool setFiniteFar = false) {
    auto event = std::make_shared<ch::GraphicsContractChannelDataEvent>();
    event->set_contract_id(id);
    sd::VirtualCameraInfoArray* info = event->mutable_virtual_camera_info();
    info->set_num_virtual_cameras(static_cast<uint32_t>(eyes.size()));
    info->mutable_viewport()->set_x(0.0f);
    info->mutable_viewport()->set_y(0.0f);
    info->mutable_viewport()->set_width(width);
    info->mutable_viewport()->set_height(height);
    for (const ContractEye& eye : eyes) {
        sd::VirtualCameraInfo* camera = info->add_virtual_cameras();
        camera->set_value1(0);
        for (int i = 0; i < eye.valueCount; ++i) {
            // Column-major order, as glm stores it: element 6 is column 1, row 2.
            camera->mutable_projection()->add_elements(eye.projection[i / 4][i % 4]);
        }
        camera->mutable_transform()->mutable_position()->set_x(eye.position.x);
        camera->mutable_transform()->mutable_position()->set_y(eye.position.y);
        camera->mutable_transform()->mutable_position()->set_z(eye.position.z);
        camera->mutable_transform()->mutable_rotation()->set_w(1.0f);
    }
    // Left unset, the field stays absent and finiteFar is ignored, so absent and an explicit false
    // are distinct cases.
    if (setFiniteFar) {
        event->set_override_far_plane(finiteFar);
    }
    return event;
}

}  // namespace qv::test
