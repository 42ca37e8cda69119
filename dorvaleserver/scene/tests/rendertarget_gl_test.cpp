// Render targets on a real context: sizes, resizing, activation, the overlay
// depth buffer and the resolve.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include <glad/gl.h>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/vec2.hpp>

#include <dorvalescenetestsupport/cameratestsupport.h>
#include <dorvalescenetestsupport/scenetestsupport.h>

#include <dorvalescene/camera/camera.h>
#include <dorvalescene/camera/rendertarget.h>
#include <dorvalescene/camera/viewmemorybudget.h>
#include <gltestsupport/gltestcontext.h>
#include <gltestsupport/logrecorder.h>
#include <graphicsdriverinterface/renderdevicefactory.h>
#include <resourcesharingservice/defaultresourceserializer.h>
#include <resourcesharingservice/sharedresource.h>

namespace qv {
namespace {

// The size of a texture's level 0 as GL has it.
glm::ivec2 TextureSize(GLuint texture) {
    GLint width = 0;
    GLint height = 0;
    glBindTexture(GL_TEXTURE_2D, texture);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &height);
    glBindTexture(GL_TEXTURE_2D, 0);
    return {width, height};
}

class RenderTargetTest : public test::GLTest {
protected:
    static std::shared_ptr<Camera> MakeCamera(int width, int height) {
        return std::make_shared<Camera>(nullptr, "Camera", width, height, 45.0f, 0.1f, 100.0f);
    }

    static GLuint DepthAttachment() {
        GLint name = 0;
        glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT,
                                              GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME, &name);
        return static_cast<GLuint>(name);
    }
};

TEST_F(RenderTargetTest, SizeFollowsTheCamera) {
    const glm::mat4 projection = glm::perspective(1.0f, 1.0f, 0.1f, 50.0f);
    struct Case {
        const char* what;
        int mode;
        bool resize;          // SetSize to the camera's own size first
        bool contract;        // a contract of 1280 x 960 per eye
        int width;
        int height;
    };
    const Case cases[] = {
        {"mono", 0, false, false, 512, 512},
        {"stereo, eyes 256 wide", 1, true, false, 512, 512},
        {"stereo under a contract", 1, false, true, 2560, 960},
    };
    for (const Case& c : cases) {
        auto camera = MakeCamera(512, 512);
        camera->SetCameraMode(c.mode);
        if (c.resize) {
            camera->SetSize(512, 512);
        }
        if (c.contract) {
            ASSERT_TRUE(camera->SetGraphicsContract(test::MakeContract(
                1, {{glm::vec3(0.0f), projection}, {glm::vec3(0.0f), projection}}, 1280.0f, 960.0f)));
        }
        camera->InitRenderTarget();
        std::shared_ptr<RenderTarget> target = camera->GetRenderTarget();
        ASSERT_TRUE(target) << c.what;
        EXPECT_EQ(target->GetWidth(), c.width) << c.what;
        EXPECT_EQ(target->GetHeight(), c.height) << c.what;
        EXPECT_EQ(TakeGLError(), static_cast<GLenum>(GL_NO_ERROR)) << c.what;
    }
}

TEST_F(RenderTargetTest, ResizesLazilyAndLogsOnlyRealChanges) {
    test::LogRecorder log(kLogVerbose);
    auto camera = MakeCamera(512, 512);
    camera->InitRenderTarget();
    EXPECT_EQ(log.Count("Resizing render target 512, 512"), 1u);

    std::shared_ptr<RenderTarget> target = camera->GetRenderTarget();
    EXPECT_TRUE(target->Update(camera.get()));
    EXPECT_EQ(log.Count("Resizing render target"), 1u);  // same size: nothing logged

    camera->SetSize(300, 200);
    camera->GetRenderTarget();
    EXPECT_EQ(target->GetWidth(), 512);  // not before the next update
    camera->UpdateRenderTarget();
    EXPECT_EQ(target->GetWidth(), 300);
    EXPECT_EQ(target->GetHeight(), 200);
    EXPECT_EQ(log.Count("Resizing render target 300, 200"), 1u);
    GLint textureWidth = 0;
    glBindTexture(GL_TEXTURE_2D, target->GetResolveColorTexture());
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &textureWidth);
    glBindTexture(GL_TEXTURE_2D, 0);
    EXPECT_EQ(textureWidth, 300);
    EXPECT_EQ(TakeGLError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(RenderTargetTest, RenderScaleMarksTheTargetStale) {
    auto camera = MakeCamera(64, 64);
    EXPECT_FALSE(camera->SetRenderScale(2.0f));  // no target yet
    camera->InitRenderTarget();
    EXPECT_TRUE(camera->SetRenderScale(2.0f));
    EXPECT_FALSE(camera->SetRenderScale(2.0f));
    std::shared_ptr<RenderTarget> target = camera->GetRenderTarget();
    EXPECT_FLOAT_EQ(target->GetFramebufferScale(), 2.0f);
    EXPECT_EQ(target->GetWidth(), 64);  // camera pixels, not window pixels
}

TEST_F(RenderTargetTest, ActivateBeforeInitIsRefused) {
    test::LogCapture log;
    RenderTarget target;
    EXPECT_FALSE(target.Activate());
    EXPECT_EQ(log.Count("Failed to activate render texture " + std::to_string(target.GetID()) +
                        " framebuffer because it was not initialized"),
              1u);
}

// What a resize learns of its outcome: every waiter runs once, at the next
// update, with whether the target is then whole at the camera's size. A
// camera whose first size the GL cannot build has a target that is not
// complete (it neither activates nor resolves, and has no texture to share)
// until a size the GL builds; a later size it cannot build leaves the camera
// and the target at the size they had.
TEST_F(RenderTargetTest, TheNextUpdateTellsWhetherTheSizeWasBuilt) {
    GLint maxRenderbuffer = 0;
    glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &maxRenderbuffer);
    const int beyond = maxRenderbuffer + 1;
    auto camera = MakeCamera(beyond, 1);
    camera->InitRenderTarget();
    std::shared_ptr<RenderTarget> target = camera->GetRenderTarget();
    ASSERT_TRUE(target);
    EXPECT_FALSE(target->IsComplete());
    EXPECT_FALSE(target->Activate());
    EXPECT_FALSE(target->Resolve());
    EXPECT_EQ(target->GetResolveColorTexture(), 0u);

    const struct {
        glm::ivec2 asked;
        bool built;
        glm::ivec2 kept;  // the camera's and the target's size after it (0: none)
    } steps[] = {
        {{beyond, 1}, false, {0, 0}},     {{64, 32}, true, {64, 32}}, {{64, 32}, true, {64, 32}},
        {{beyond, beyond}, false, {64, 32}}, {{1, 1}, true, {1, 1}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(std::to_string(step.asked.x) + " x " + std::to_string(step.asked.y));
        std::vector<bool> outcomes;
        camera->SetSize(step.asked.x, step.asked.y);
        for (int waiter = 0; waiter < 2; ++waiter) {
            camera->WhenRenderTargetUpdated([&outcomes](bool built) { outcomes.push_back(built); });
        }
        EXPECT_TRUE(outcomes.empty());
        EXPECT_EQ(camera->UpdateRenderTarget(), target);
        EXPECT_EQ(outcomes, std::vector<bool>(2, step.built));
        camera->UpdateRenderTarget();
        EXPECT_EQ(outcomes.size(), 2u) << "a waiter ran twice";
        EXPECT_EQ(target->IsComplete(), step.kept.x != 0);
        EXPECT_EQ(glm::ivec2(target->GetWidth(), target->GetHeight()), step.kept);
        if (step.kept.x != 0) {
            EXPECT_EQ(glm::ivec2(camera->GetWidth(), camera->GetHeight()), step.kept);
            EXPECT_TRUE(target->Activate());
            EXPECT_TRUE(target->Resolve());
        }
    }
    EXPECT_EQ(TakeGLError(), static_cast<GLenum>(GL_NO_ERROR));
}

// A stereo camera under graphics contracts, among explicit sizes, resets and
// the contract's end: after each step's update the target is whole at the
// size the camera's viewports need (both eye images side by side), which is
// the contract's while no explicit size is set; an eye image size the GL
// cannot build is refused once, logged, and not tried again while contracts
// keep asking it (the contracts asking others in between), and the camera
// stays at the size it had.
TEST_F(RenderTargetTest, ContractsSizeTheTargetAndARefusedSizeIsKept) {
    GLint maxRenderbuffer = 0;
    glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &maxRenderbuffer);
    const int pastEye = maxRenderbuffer / 2 + 1;  // two eyes of it are past the largest side
    const glm::mat4 projection = glm::perspective(1.0f, 1.0f, 0.1f, 50.0f);
    enum class Step { Contract, Resize, Reset, Silence };
    const struct {
        Step step;
        glm::ivec2 size;    // the contract's eye image, or the explicit size
        glm::ivec2 target;  // the target's size after it
        bool refused;       // the GL could not build what was asked (logged)
    } steps[] = {
        {Step::Contract, {320, 200}, {640, 200}, false},  {Step::Contract, {800, 600}, {1600, 600}, false},
        {Step::Contract, {80, 60}, {160, 60}, false},     {Step::Contract, {80, 60}, {160, 60}, false},
        {Step::Contract, {pastEye, 8}, {160, 60}, true},  {Step::Contract, {pastEye, 8}, {160, 60}, false},
        {Step::Contract, {100, 50}, {200, 50}, false},    {Step::Resize, {90, 70}, {90, 70}, false},
        {Step::Contract, {30, 20}, {90, 70}, false},      {Step::Reset, {}, {60, 20}, false},
        {Step::Contract, {pastEye, 8}, {60, 20}, false},  {Step::Resize, {64, 64}, {64, 64}, false},
        {Step::Reset, {}, {60, 20}, false},               {Step::Silence, {}, {256, 128}, false},
    };
    auto camera = MakeCamera(256, 128);
    camera->SetCameraMode(1);
    camera->InitRenderTarget();
    uint64_t contractId = 0;
    for (size_t i = 0; i < std::size(steps); ++i) {
        const auto& step = steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        test::LogRecorder log(kLogError);
        std::shared_ptr<RenderTarget> target = camera->GetRenderTarget();
        const GLuint before = target->GetResolveColorTexture();
        const glm::ivec2 sizeBefore(target->GetWidth(), target->GetHeight());
        switch (step.step) {
            case Step::Contract:
                ASSERT_TRUE(camera->SetGraphicsContract(test::MakeContract(
                    ++contractId, {{glm::vec3(0.0f), projection}, {glm::vec3(0.0f), projection}},
                    static_cast<float>(step.size.x), static_cast<float>(step.size.y))));
                break;
            case Step::Resize:
                camera->SetSize(step.size.x, step.size.y);
                break;
            case Step::Reset:
                camera->ResetSize();
                break;
            case Step::Silence:
                camera->UpdateEyeViews();
                break;
        }
        std::vector<bool> outcomes;
        camera->WhenRenderTargetUpdated([&outcomes](bool built) { outcomes.push_back(built); });
        target = camera->UpdateRenderTarget();
        EXPECT_EQ(outcomes, std::vector<bool>{!step.refused});
        EXPECT_EQ(glm::ivec2(target->GetWidth(), target->GetHeight()), step.target);
        EXPECT_EQ(TextureSize(target->GetResolveColorTexture()), step.target);
        EXPECT_TRUE(target->IsCompleteFor(*camera)) << "the viewports need another size than the target's";
        const std::array<glm::vec4, 2> eyes = camera->GetEyeViewports();
        EXPECT_EQ(glm::ivec2(eyes[0].z + eyes[1].z, eyes[0].w), step.target);
        EXPECT_EQ(log.Count("Camera cannot be drawn at " + std::to_string(2 * pastEye) + " x 8 of graphics contract " +
                            std::to_string(contractId) + ", it stays at " + std::to_string(sizeBefore.x) + " x " +
                            std::to_string(sizeBefore.y) + ": "),
                  step.refused ? 1u : 0u);
        EXPECT_EQ(log.Count("cannot be drawn"), step.refused ? 1u : 0u) << "one line for a refused size";
        if (step.target == sizeBefore) {
            EXPECT_EQ(target->GetResolveColorTexture(), before) << "rebuilt at the size it had";
        }
        EXPECT_EQ(TakeGLError(), static_cast<GLenum>(GL_NO_ERROR));
    }
}

// Two cameras within one view memory budget, as the server's views are. A
// size that fits beside the other view is built, its old objects let go
// first where old and new together would not fit; a size past the budget is
// refused without a GL call (one line naming the size and the budget), and
// the target keeps its objects; contracts that ask two refused eye sizes in
// turn log each once, not at every update; what the budget counts is what
// the targets hold.
TEST_F(RenderTargetTest, ViewsStayWithinTheirMemoryBudget) {
    constexpr int64_t kLimit = 1000000;
    auto budget = std::make_shared<ViewMemoryBudget>([] { return kLimit; });
    auto device = MakeCamera(64, 64);
    auto scene = MakeCamera(32, 32);
    for (const auto& camera : {device, scene}) {
        camera->SetViewMemoryBudget(budget);
        camera->InitRenderTarget();
    }
    const auto perPixel = ViewMemoryBudget::kTargetBytesPerPixel + ViewMemoryBudget::kSharingBytesPerPixel;
    EXPECT_EQ(budget->GetHeld(device.get()), 64 * 64 * perPixel);
    EXPECT_EQ(budget->OthersBytes(device.get()), 32 * 32 * perPixel);

    const struct {
        glm::ivec2 asked;
        glm::ivec2 kept;
        bool pastBudget;
    } steps[] = {
        {{100, 100}, {100, 100}, false},  // beside the old objects
        {{110, 110}, {110, 110}, false},  // the old objects go first
        {{200, 200}, {110, 110}, true},
        {{8, 8}, {8, 8}, false},
        {{125, 125}, {8, 8}, true},  // alone the whole budget
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(std::to_string(step.asked.x) + " x " + std::to_string(step.asked.y));
        test::LogRecorder log(kLogError);
        std::shared_ptr<RenderTarget> target = device->GetRenderTarget();
        const GLuint before = target->GetResolveColorTexture();
        device->SetSize(step.asked.x, step.asked.y);
        std::vector<bool> outcomes;
        device->WhenRenderTargetUpdated([&outcomes](bool built) { outcomes.push_back(built); });
        device->UpdateRenderTarget();
        EXPECT_EQ(outcomes, std::vector<bool>{!step.pastBudget});
        EXPECT_EQ(glm::ivec2(target->GetWidth(), target->GetHeight()), step.kept);
        EXPECT_EQ(TextureSize(target->GetResolveColorTexture()), step.kept);
        EXPECT_EQ(glm::ivec2(device->GetWidth(), device->GetHeight()), step.kept);
        EXPECT_EQ(budget->GetHeld(device.get()), int64_t{step.kept.x} * step.kept.y * perPixel);
        EXPECT_LE(budget->GetHeld(device.get()) + budget->OthersBytes(device.get()), kLimit);
        const std::string line = "Camera cannot be drawn at " + std::to_string(step.asked.x) + " x " +
                                 std::to_string(step.asked.y) + ", it stays at ";
        EXPECT_EQ(log.Count(line), step.pastBudget ? 1u : 0u);
        EXPECT_EQ(log.Count("more than MaxViewMemoryBytes (1000000) leaves beside the other view's " +
                            std::to_string(32 * 32 * perPixel)),
                  step.pastBudget ? 1u : 0u);
        if (step.pastBudget) {
            EXPECT_EQ(target->GetResolveColorTexture(), before) << "a size past the budget changed the objects";
            EXPECT_FALSE(device->IsSizeRefused(step.asked.x, step.asked.y)) << "the budget is asked again";
        }
        EXPECT_EQ(TakeGLError(), static_cast<GLenum>(GL_NO_ERROR));
    }

    // Contracts of two clients, each asking an eye size past the budget, in
    // turn: one line each, and none at the updates after.
    const glm::mat4 projection = glm::perspective(1.0f, 1.0f, 0.1f, 50.0f);
    scene->SetCameraMode(1);
    scene->ResetSize();  // two eyes of 16 x 32
    ASSERT_EQ(scene->UpdateRenderTarget()->GetWidth(), 32);
    test::LogRecorder log(kLogError);
    const glm::ivec2 eyes[] = {{300, 300}, {400, 200}};
    for (uint64_t id = 1; id <= 12; ++id) {
        const glm::ivec2 eye = eyes[id % 2];
        ASSERT_TRUE(scene->SetGraphicsContract(test::MakeContract(
            id, {{glm::vec3(0.0f), projection}, {glm::vec3(0.0f), projection}}, static_cast<float>(eye.x),
            static_cast<float>(eye.y))));
        std::shared_ptr<RenderTarget> target = scene->UpdateRenderTarget();
        EXPECT_EQ(glm::ivec2(target->GetWidth(), target->GetHeight()), glm::ivec2(32, 32));
        EXPECT_TRUE(target->IsCompleteFor(*scene));
    }
    EXPECT_EQ(log.Count("cannot be drawn"), 2u);
    EXPECT_EQ(log.Count("Camera cannot be drawn at 600 x 300 of graphics contract 2, it stays at 32 x 32: it needs " +
                        std::to_string(600 * 300 * perPixel) + " bytes, more than MaxViewMemoryBytes (1000000)"),
              1u);
    EXPECT_EQ(log.Count("Camera cannot be drawn at 800 x 200 of graphics contract 1, it stays at 32 x 32: "), 1u);
    EXPECT_EQ(TakeGLError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(RenderTargetTest, OverlayDepthBufferIsSwappedInAndBack) {
    auto camera = MakeCamera(64, 64);
    camera->InitRenderTarget();
    std::shared_ptr<RenderTarget> target = camera->GetRenderTarget();
    ASSERT_TRUE(target->Activate());
    const GLuint sceneDepth = DepthAttachment();
    EXPECT_EQ(target->SwitchToOverlayDepthBuffer(), static_cast<uint32_t>(GL_NO_ERROR));
    const GLuint overlayDepth = DepthAttachment();
    EXPECT_NE(overlayDepth, sceneDepth);
    EXPECT_NE(overlayDepth, 0u);
    EXPECT_EQ(target->RestoreDepthBuffer(), static_cast<uint32_t>(GL_NO_ERROR));
    EXPECT_EQ(DepthAttachment(), sceneDepth);

    // With the window bound nothing can be attached; the error comes back and
    // is cleared.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    EXPECT_NE(target->SwitchToOverlayDepthBuffer(), static_cast<uint32_t>(GL_NO_ERROR));
    EXPECT_EQ(TakeGLError(), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_NE(target->RestoreDepthBuffer(), static_cast<uint32_t>(GL_NO_ERROR));
}

TEST_F(RenderTargetTest, ResolveFillsTheColourTexture) {
    auto camera = MakeCamera(16, 8);
    camera->InitRenderTarget();
    std::shared_ptr<RenderTarget> target = camera->GetRenderTarget();
    ASSERT_TRUE(target->Activate());
    const float red[4] = {1.0f, 0.0f, 0.0f, 1.0f};
    glClearBufferfv(GL_COLOR, 0, red);
    EXPECT_TRUE(target->Resolve());
    GLint bound = -1;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
    EXPECT_EQ(bound, 0);

    std::vector<uint8_t> pixels(16 * 8 * 4, 0);
    glBindTexture(GL_TEXTURE_2D, target->GetResolveColorTexture());
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    EXPECT_EQ(pixels[0], 255);
    EXPECT_EQ(pixels[1], 0);
    EXPECT_EQ(pixels[pixels.size() - 4], 255);
    EXPECT_EQ(TakeGLError(), static_cast<GLenum>(GL_NO_ERROR));

    target->Release();
    EXPECT_FALSE(target->IsInitialized());
    EXPECT_EQ(target->GetResolveColorTexture(), 0u);
}

// Sequences of sizes asked for, as clients send them, among them sizes the
// GL refuses (beyond its renderbuffer limit, and one so large that the four
// samples exceed what the software renderer allocates). After every step the
// target's objects are whole at the size it reports, the camera renders at
// that size, a refused size freed nothing (the textures a download of the
// last frame read are still there), and a taken one replaced the textures.
TEST_F(RenderTargetTest, ResizesKeepWholeObjectsAndRefusedSizesFreeNothing) {
    GLint maxRenderbuffer = 0;
    GLint maxTexture = 0;
    glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &maxRenderbuffer);
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxTexture);
    const int beyond = std::max(maxRenderbuffer, maxTexture) + 1;
    constexpr int kDefault = 256;
    constexpr int kReset = 0;  // ResetSize: the camera's default size
    const std::vector<std::vector<glm::ivec2>> sequences = {
        {{kReset, kReset}, {1, 1}, {16384, 16384}, {beyond, beyond}, {1024, 1024}},
        {{beyond, 1}, {1, beyond}, {64, 32}, {16384, 16384}, {kReset, kReset}},
        {{3, 1}, {1, 3}, {16384, 16384}, {1, 1}},
    };
    for (size_t s = 0; s < sequences.size(); ++s) {
        auto camera = MakeCamera(kDefault, kDefault);
        camera->InitRenderTarget();
        glm::ivec2 current(kDefault, kDefault);
        for (const glm::ivec2& asked : sequences[s]) {
            SCOPED_TRACE("sequence " + std::to_string(s) + ", " + std::to_string(asked.x) + " x " +
                         std::to_string(asked.y));
            std::shared_ptr<RenderTarget> target = camera->GetRenderTarget();
            ASSERT_TRUE(target && target->IsInitialized());
            const GLuint before = target->GetResolveColorTexture();
            if (asked.x == kReset) {
                camera->ResetSize();
            } else {
                camera->SetSize(asked.x, asked.y);
            }
            const glm::ivec2 wanted = asked.x == kReset ? glm::ivec2(kDefault, kDefault) : asked;
            target = camera->UpdateRenderTarget();
            const glm::ivec2 size(target->GetWidth(), target->GetHeight());
            // Refused or taken as a whole: nothing in between.
            EXPECT_TRUE(size == wanted || size == current);
            if (wanted.x > maxRenderbuffer || wanted.y > maxRenderbuffer) {
                EXPECT_EQ(size, current) << "the GL cannot hold it";
            }
            EXPECT_EQ(TextureSize(target->GetResolveColorTexture()), size);
            EXPECT_EQ(TextureSize(target->GetResolveDepthTexture()), size);
            EXPECT_EQ(glm::ivec2(camera->GetWidth(), camera->GetHeight()), size);
            if (size == current && wanted != current) {
                EXPECT_EQ(target->GetResolveColorTexture(), before);
                EXPECT_TRUE(glIsTexture(before));
            }
            // What a download of this frame reads is all there: the resolve
            // of a cleared frame reads back whole.
            ASSERT_TRUE(target->Activate());
            const float blue[4] = {0.0f, 0.0f, 1.0f, 1.0f};
            glViewport(0, 0, size.x, size.y);
            glClearBufferfv(GL_COLOR, 0, blue);
            EXPECT_TRUE(target->Resolve());
            std::vector<uint8_t> pixels(static_cast<size_t>(size.x) * size.y * 4, 0);
            glBindTexture(GL_TEXTURE_2D, target->GetResolveColorTexture());
            glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
            glBindTexture(GL_TEXTURE_2D, 0);
            EXPECT_EQ(pixels[2], 255);
            EXPECT_EQ(pixels[pixels.size() - 2], 255);
            EXPECT_EQ(TakeGLError(), static_cast<GLenum>(GL_NO_ERROR));
            current = size;
        }
    }
}

// Frames shared as the server shares them: the resolved colour handed to the
// default serializer, whose worker copies it on a context of its own while
// the next frame is prepared. Resizes and scale changes (a client's request,
// the window's callbacks) and every look at the target during that copy
// change nothing of it; the next update, once the copy was waited for,
// builds the size asked for or refuses it whole. Every payload is the whole
// frame it was described as, and nothing past it is written.
TEST_F(RenderTargetTest, NothingIsRebuiltWhileAFrameIsCopied) {
    namespace rss = graphics::ResourceSharingService;
    std::shared_ptr<graphics::DriverInterface::RenderDeviceContext> context =
        graphics::DriverInterface::CreateGLRenderDevice()->CreateRenderDeviceContext(nullptr);
    ASSERT_TRUE(context);
    rss::DefaultResourceSerializer serializer;
    qv::rss::ResourceSerializer description;
    description.set_type(qv::rss::RESOURCE_SERIALIZER_DEFAULT);
    ASSERT_TRUE(serializer.Init(description, context));

    GLint maxRenderbuffer = 0;
    glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &maxRenderbuffer);
    const std::vector<glm::ivec2> sizes = {{1, 1},     {16384, 16384}, {maxRenderbuffer + 1, 1}, {300, 7},
                                           {0, 0},     {1, 1},         {16384, 16384},           {64, 64},
                                           {2, 1024}};
    constexpr size_t kGuardBytes = 64;
    constexpr uint8_t kGuard = 0xA5;
    auto camera = MakeCamera(64, 64);
    camera->InitRenderTarget();
    for (size_t step = 0; step < sizes.size(); ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        std::shared_ptr<RenderTarget> target = camera->GetRenderTarget();
        const glm::ivec2 size(target->GetWidth(), target->GetHeight());
        const GLuint texture = target->GetResolveColorTexture();
        ASSERT_TRUE(target->Activate());
        const float colour[4] = {0.0f, 1.0f, 0.0f, 1.0f};
        glViewport(0, 0, size.x, size.y);
        glClearBufferfv(GL_COLOR, 0, colour);
        ASSERT_TRUE(target->Resolve());

        const unsigned int name = texture;
        auto resource = std::make_shared<rss::SharedResource>(context->CreateSurfaceResourceFromNative(&name, 0, 0),
                                                              nullptr, nullptr, nullptr);
        resource->SetFence(context->CreateFenceResource({}));
        context->Flush(resource->GetFence(), {});
        qv::rss::SharedResource message;
        const uint64_t payload = serializer.PrepareSerializeInto(resource, &message, rss::ResourceSerializer::PrepareStart::kAtOnce);
        ASSERT_EQ(payload, static_cast<uint64_t>(size.x) * size.y * 4);

        // During the copy: what a client's resize, the window's callbacks and
        // the gizmos of the next frame do.
        const glm::ivec2 asked = sizes[step];
        if (asked.x == 0) {
            camera->ResetSize();
        } else {
            camera->SetSize(asked.x, asked.y);
        }
        camera->SetRenderScale(step % 2 == 0 ? 2.0f : 1.0f);
        EXPECT_EQ(camera->GetRenderTarget(), target);
        EXPECT_EQ(target->GetResolveColorTexture(), texture);
        EXPECT_EQ(glm::ivec2(target->GetWidth(), target->GetHeight()), size);

        EXPECT_TRUE(serializer.KeepSerializeInto(resource));
        std::vector<uint8_t> written(payload + kGuardBytes, kGuard);
        ASSERT_EQ(serializer.AsyncSerializeInto(resource, written.data(), payload).get().result(),
                  qv::rss::RESULT_SUCCESS);
        EXPECT_EQ(written[1], 255);
        EXPECT_EQ(written[payload - 3], 255);
        EXPECT_EQ(std::count(written.begin() + static_cast<std::ptrdiff_t>(payload), written.end(), kGuard),
                  static_cast<std::ptrdiff_t>(kGuardBytes));

        // Waited for: the update may now build, or refuse, the size.
        target = camera->UpdateRenderTarget();
        const glm::ivec2 wanted = asked.x == 0 ? glm::ivec2(64, 64) : asked;
        const glm::ivec2 now(target->GetWidth(), target->GetHeight());
        EXPECT_TRUE(now == wanted || now == size);
        EXPECT_EQ(glm::ivec2(camera->GetWidth(), camera->GetHeight()), now);
        EXPECT_EQ(TakeGLError(), static_cast<GLenum>(GL_NO_ERROR));
    }
    serializer.Uninit();
}

}  // namespace
}  // namespace qv
