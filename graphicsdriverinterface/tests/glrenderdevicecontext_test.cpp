// The OpenGL device and context: devices per factory call, shared and own
// contexts, fences and the capabilities the context reports.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include <glad/gl.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <glutils/glplatformutils.h>
#include <gltestsupport/gltestcontext.h>
#include <gltestsupport/logrecorder.h>
#include <graphicsdriverinterface/baserenderdevicecontext.h>
#include <graphicsdriverinterface/renderdevicefactory.h>

#include "gl/glfenceresource.h"

namespace qv::graphics::DriverInterface {
namespace {

// Exercises contexts that wrap the window's current one, contexts shared from them, and contexts a
// device makes for itself. The tests compare native handles and devices to tell who shares what,
// then release contexts and look at what is left current. Because a release can leave the thread
// without a current context, tests that do so bind the window's again at the end. Fences are tried
// with a GPU-side and a client-side wait.
class GLRenderDeviceContextTest : public test::GLTest {
protected:
    std::shared_ptr<RenderDeviceContext> Wrap() {
        return CreateGLRenderDevice()->CreateRenderDeviceContext(nullptr);
    }
};

TEST_F(GLRenderDeviceContextTest, EachWrapMakesADeviceASharedContextKeepsIt) {
    auto first = Wrap();
    auto second = Wrap();
    ASSERT_TRUE(first && second);
    // Wrap calls the factory anew, so the two contexts have different devices even though they
    // wrap the same native context.
    EXPECT_NE(first->GetRenderDevice(), second->GetRenderDevice());
    EXPECT_EQ(first->GetType(), RenderContextType::GL);

    // Both wrap the window's context, on the window's binding.
    auto* handle = static_cast<const gl::GLContextHandle*>(first->GetNativeHandle());
    EXPECT_EQ(handle->handle, gl::GetCurrentContext().handle);
    auto* binding = static_cast<const gl::GLDeviceContext*>(first->GetRenderDevice()->GetNativeHandle());
    EXPECT_EQ(binding->drawable, gl::GetCurrentDC().drawable);

    // A given handle is copied, not the current one taken.
    gl::GLContextHandle given(reinterpret_cast<void*>(0x1234), nullptr);
    // The made-up handle 0x1234 is only stored and compared; nothing here makes it current, so it
    // need not name a real context.
    auto wrapped = CreateGLRenderDevice()->CreateRenderDeviceContext(&given);
    ASSERT_TRUE(wrapped);
    EXPECT_EQ(static_cast<const gl::GLContextHandle*>(wrapped->GetNativeHandle())->handle, given.handle);

    auto shared = first->CreateSharedContext();
    ASSERT_TRUE(shared);
    // Sharing keeps the device but makes a new native context, as the differing handles on the
    // next line show.
    EXPECT_EQ(shared->GetRenderDevice(), first->GetRenderDevice());
    EXPECT_NE(static_cast<const gl::GLContextHandle*>(shared->GetNativeHandle())->handle, handle->handle);
    EXPECT_TRUE(shared->MakeCurrent());
    EXPECT_TRUE(shared->Release());
    // The shared context was current when released, so the thread now has none.
    EXPECT_EQ(gl::GetCurrentContext().handle, nullptr);
    // Once only: a second release has nothing left to destroy.
    EXPECT_TRUE(shared->Release());
    test::LogRecorder log;
    EXPECT_FALSE(shared->MakeCurrent());
    EXPECT_EQ(log.Count("MakeCurrent failed"), 1u);
    // Binds the window's context again, since releasing the shared one left nothing current.
    ASSERT_TRUE(first->MakeCurrent());
}

TEST_F(GLRenderDeviceContextTest, OwnContextLivesOnTheHiddenWindow) {
    auto device = CreateGLRenderDevice();
    auto own = device->CreateRenderDeviceContext();
    ASSERT_TRUE(own);
    // An own context comes with a device of its own, not the one it was asked from.
    EXPECT_NE(own->GetRenderDevice(), device);
    // Making it leaves no context current, not even the window's, so MakeCurrent must come before
    // any GL call.
    EXPECT_EQ(gl::GetCurrentContext().handle, nullptr);
    ASSERT_TRUE(own->MakeCurrent());
    int major = 0;
    int minor = 0;
    gl::GetGLVersion(&major, &minor);
    EXPECT_TRUE(major > 4 || (major == 4 && minor >= 3)) << major << "." << minor;

    auto surface = own->CreateSurfaceResource(4, 4, ImageFormat::R8, 1);
    std::vector<uint8_t> texels(16, 0xCD);
    EXPECT_TRUE(own->CreateTextureDownloadTask()->Download(surface, texels.data(), ImageFormat::R8));
    // A new surface reads as zeros; the 0xCD fill shows that the download really wrote them.
    EXPECT_EQ(texels, std::vector<uint8_t>(16, 0));
    surface->Release();

    // The first own context is the hidden window's: releasing it unbinds but
    // leaves the window's context to GLFW, so later contexts still share it.
    EXPECT_TRUE(own->Release());
    EXPECT_EQ(gl::GetCurrentContext().handle, nullptr);
    auto later = device->CreateRenderDeviceContext();
    ASSERT_TRUE(later);
    ASSERT_TRUE(later->MakeCurrent());
    EXPECT_TRUE(later->Release());
    // The releases unbound the contexts, so the fixture's window context is made current again.
    glfwMakeContextCurrent(m_context.GetWindow());
}

TEST_F(GLRenderDeviceContextTest, NoExternalMemoryNoGpuSharing) {
    auto context = Wrap();
    auto* base = dynamic_cast<BaseRenderDeviceContext*>(context.get());
    ASSERT_NE(base, nullptr);
    EXPECT_FALSE(base->IsExternalMemorySupported());
    // With the variable unset, the refusal below comes from the missing external memory and not
    // from the environment switch.
    unsetenv(kDisableGpuSharingVariable);
    EXPECT_FALSE(context->IsGpuSharingSupported());

    // Surfaces on shared memory: glexternalmemory_test.cpp.
    test::LogRecorder log;
    EXPECT_FALSE(context->CreateAdapter(nullptr, 4, 4, ImageFormat::R8));
    EXPECT_EQ(log.Texts(kLogError).size(), 1u);
}

TEST_F(GLRenderDeviceContextTest, FencesWaitOnTheGpuOffIntelAndOnTheClientOnDemand) {
    auto context = Wrap();
    // An Intel adapter would make the context choose a client wait, and the IsClientWait check
    // below would fail for that reason alone.
    ASSERT_NE(context->GetRenderDevice()->GetAdapterInfo().vendorClass, AdapterVendor::Intel)
        << "the test expects a GPU-side wait";
    auto fence = std::dynamic_pointer_cast<GLFenceResource>(context->CreateFenceResource({}));
    ASSERT_TRUE(fence);
    EXPECT_FALSE(fence->IsClientWait());
    EXPECT_NE(fence->Export(), nullptr);
    EXPECT_EQ(glIsSync(static_cast<GLsync>(fence->Export())), GL_TRUE);
    EXPECT_TRUE(context->Flush(fence, {}));
    EXPECT_TRUE(fence->Wait());
    EXPECT_TRUE(fence->Release());

    GLFenceResource clientFence;
    // Passing true asks for the client-side wait whatever the adapter is.
    ASSERT_TRUE(clientFence.Init(true));
    // A client can only see a fence signalled once its command has reached the GPU, so the
    // commands are flushed before waiting.
    glFlush();
    EXPECT_TRUE(clientFence.Wait());
    // Signalled already: a second wait returns at once.
    EXPECT_TRUE(clientFence.Wait());
    EXPECT_TRUE(clientFence.Release());
    test::LogRecorder log;
    // After Release there is no sync object left: the wait is refused with one logged error and,
    // as the last check shows, without raising a GL error.
    EXPECT_FALSE(clientFence.Wait());
    EXPECT_EQ(log.Texts(kLogError).size(), 1u);
    EXPECT_EQ(TakeGLError(), static_cast<unsigned>(GL_NO_ERROR));
}

}  // namespace
}  // namespace qv::graphics::DriverInterface
