// The GPU serializer on a scripted context that claims GPU sharing: one
// shared surface across frames, a new one when the source changes or a wait
// fails, and the receiver's import rules.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <graphicsdriverinterface/baserenderdevicecontext.h>
#include <graphicsdriverinterface/renderdevice.h>
#include <resourcesharingservice/gpuresourceserializer.h>
#include <resourcesharingservice/serializerbuilder.h>
#include <resourcesharingservice/transport.h>

namespace qv::graphics::ResourceSharingService {
namespace {

using namespace DriverInterface;

// What the scripted objects of one test saw.
struct Log {
    // The scripted objects of a test hold a reference to one Log, so it must outlive them. A
    // surface counts here when the context is given a null memory handle, and under imports
    // otherwise.
    int exportedAllocations = 0;  // surfaces on fresh exportable memory
    int imports = 0;              // surfaces on given memory
    int localSurfaces = 0;
    int flushes = 0;
    int signals = 0;
    int waits = 0;
    int released = 0;
    // Read at each wait, so a test can switch failures on and off for memory that already exists.
    // A failing wait is still counted.
    bool failWaits = false;
    // Appended in call order over all surfaces, so two frames of two layers give four entries.
    std::vector<std::pair<int, int>> copiedLayers;  // (srcZ, dstZ)
    // Given to the next exported allocation and then raised by one: the first two get 100 and 101.
    // The descriptor tests put a real descriptor number here just before the allocation that
    // should take it.
    uint64_t nextHandle = 100;
    uint64_t semaphoreHandle = 7;
};

class ScriptedMemory : public ExternalMemory {
public:
    // The handle is a number carried in a pointer and is not owned: Release closes nothing, so a
    // test that uses real descriptors closes them itself.
    ScriptedMemory(Log& log, void* handle, uint64_t size) : m_log(log), m_handle(handle), m_size(size) {}
    bool Release() override { return true; }
    void* GetHandle() override { return m_handle; }
    // Looked up in the log at each call, so a changed semaphoreHandle also shows through memory
    // made earlier.
    void* GetSemaphoreHandle() override { return reinterpret_cast<void*>(static_cast<uintptr_t>(m_log.semaphoreHandle)); }
    bool Signal() override {
        ++m_log.signals;
        return true;
    }
    bool WaitSemaphore() override {
        ++m_log.waits;
        return !m_log.failWaits;
    }
    uint64_t GetSize() override { return m_size; }

private:
    Log& m_log;
    void* m_handle;
    uint64_t m_size;
};

class ScriptedSurface : public SurfaceResource {
public:
    ScriptedSurface(Log& log, int width, int height, ImageFormat format, int layers)
        : m_log(log), m_width(width), m_height(height), m_format(format), m_layers(layers) {}
    void* Export() override { return nullptr; }
    bool Release() override {
        ++m_log.released;
        return true;
    }
    // Records only the layer pair and moves no texels; the tests check which layers were asked
    // for, not what they hold.
    bool CopyFrom(std::shared_ptr<SurfaceResource>, int, int, int srcZ, int, int, int dstZ, int, int, int) override {
        m_log.copiedLayers.emplace_back(srcZ, dstZ);
        return true;
    }
    int GetWidth() override { return m_width; }
    int GetHeight() override { return m_height; }
    int GetLayers() override { return m_layers; }
    // The first factor is widened so that the product is computed in 64 bits. A 16 x 8 RGBA8
    // surface of two layers gives 16 * 8 * 2 * 4 = 1024.
    int64_t GetSize() override { return int64_t{m_width} * m_height * m_layers * GetBytesPerTexel(m_format); }
    ImageFormat GetFormat() override { return m_format; }
    int GetNativeFormat() override { return 0; }
    // Null unless the surface came from CreateSurfaceResourceFromExternalMemory, which fills the
    // member after constructing the surface.
    std::shared_ptr<ExternalMemory> GetExternalMemory() override { return memory; }

    std::shared_ptr<ExternalMemory> memory;

private:
    Log& m_log;
    int m_width, m_height;
    ImageFormat m_format;
    int m_layers;
};

class ScriptedDevice : public RenderDevice {
public:
    std::shared_ptr<RenderDeviceContext> CreateRenderDeviceContext() override { return {}; }
    std::shared_ptr<RenderDeviceContext> CreateRenderDeviceContext(const void*) override { return {}; }
    // The same two strings for each device, so a receiver on a context of its own, even in another
    // process, finds the sender's adapter id equal to its own.
    AdapterInfo GetAdapterInfo() override { return AdapterInfo("Scripted vendor", "Scripted GPU"); }
    const void* GetNativeHandle() override { return nullptr; }
};

// Surfaces, flushes and the sharing flag are scripted; the other factories return empty pointers,
// so code that needs a shared context or a transfer task cannot run on this context.
class ScriptedContext : public BaseRenderDeviceContext {
public:
    ScriptedContext(Log& log, bool supported) : m_log(log), m_supported(supported) {}
    RenderContextType GetType() override { return RenderContextType::GL; }
    bool Release() override { return true; }
    std::shared_ptr<RenderDeviceContext> CreateSharedContext() override { return {}; }
    const void* GetNativeHandle() override { return nullptr; }
    std::shared_ptr<RenderDevice> GetRenderDevice() override { return m_device; }
    bool MakeCurrent() override { return true; }
    bool Flush(std::shared_ptr<FenceResource>, const std::set<std::shared_ptr<SemaphoreResource>>&) override {
        ++m_log.flushes;
        return true;
    }
    std::shared_ptr<SurfaceResource> CreateSurfaceResource(int width, int height, ImageFormat format,
                                                           int layers) override {
        ++m_log.localSurfaces;
        return std::make_shared<ScriptedSurface>(m_log, width, height, format, layers);
    }
    std::shared_ptr<SurfaceResource> CreateSurfaceResourceFromNative(const void*, int, int) override { return {}; }
    std::shared_ptr<SurfaceResource> CreateSurfaceResourceFromExternalMemory(int width, int height,
                                                                             ImageFormat format, int layers,
                                                                             void* memoryHandle, void*,
                                                                             uint64_t size) override {
        auto surface = std::make_shared<ScriptedSurface>(m_log, width, height, format, layers);
        // A null handle asks for fresh exportable memory, any other handle is an import. This is
        // where the two counters part, and the tests rely on them to tell a reused surface from a
        // new one.
        if (memoryHandle == nullptr) {
            ++m_log.exportedAllocations;
            memoryHandle = reinterpret_cast<void*>(static_cast<uintptr_t>(m_log.nextHandle++));
            // Larger than the texels need, so a test can tell the allocation's size from the
            // surface's: 1024 bytes of texels are reported as 5120. An import keeps the size it
            // was given.
            size = static_cast<uint64_t>(surface->GetSize()) + 4096;
        } else {
            ++m_log.imports;
        }
        surface->memory = std::make_shared<ScriptedMemory>(m_log, memoryHandle, size);
        return surface;
    }
    std::shared_ptr<Adapter> CreateAdapter(void*, int, int, ImageFormat) override { return {}; }
    std::shared_ptr<FenceResource> CreateFenceResource(const std::set<std::shared_ptr<SemaphoreResource>>&) override {
        return {};
    }
    std::shared_ptr<SemaphoreResource> CreateSemaphoreResource() override { return {}; }
    std::shared_ptr<TextureDownloadTask> CreateTextureDownloadTask() override { return {}; }
    std::shared_ptr<TextureUploadTask> CreateTextureUploadTask() override { return {}; }
    std::shared_ptr<TextureClearTask> CreateTextureClearTask() override { return {}; }
    glm::mat4 ConvertMatrix(const glm::mat4& matrix) override { return matrix; }
    bool IsExternalMemorySupported() override { return m_supported; }

private:
    Log& m_log;
    bool m_supported;
    std::shared_ptr<ScriptedDevice> m_device = std::make_shared<ScriptedDevice>();
};

class GPUResourceSerializerTest : public testing::Test {
protected:
    void SetUp() override {
        // The value is copied into a string before setenv, which may invalidate the pointer getenv
        // returned.
        const char* value = std::getenv(kDisableGpuSharingVariable);
        m_hadVariable = value != nullptr;
        m_savedVariable = value != nullptr ? value : "";
        // A setting from the surrounding environment could otherwise turn GPU sharing off and make
        // Init fail for each test here.
        setenv(kDisableGpuSharingVariable, "0", 1);
        m_context = std::make_shared<ScriptedContext>(m_log, true);
        ASSERT_TRUE(m_serializer.Init(qv::rss::ResourceSerializer(), m_context));
    }
    void TearDown() override {
        m_serializer.Uninit();
        // A variable that was unset is removed again and not set to an empty string, which a later
        // reader could tell apart.
        if (m_hadVariable) {
            setenv(kDisableGpuSharingVariable, m_savedVariable.c_str(), 1);
        } else {
            unsetenv(kDisableGpuSharingVariable);
        }
    }

    std::shared_ptr<SharedResource> MakeResource(int layers) {
        // Each call makes a new source surface of 16 x 8 RGBA8, which is 512 bytes a layer. Two
        // resources with the same layer count therefore have one shape but are different objects.
        auto surface = std::make_shared<ScriptedSurface>(m_log, 16, 8, ImageFormat::RGBA8, layers);
        return std::make_shared<SharedResource>(surface, nullptr, nullptr, nullptr);
    }

    // Runs one frame to its end and checks the result. The payload is looked at only on success: 8
    // bytes and not null, whatever the size of the surface, as the texels travel in the shared
    // memory and not in the payload.
    qv::rss::SharedResource Serialize(const std::shared_ptr<SharedResource>& resource, qv::rss::Result expected) {
        qv::rss::SharedResource message;
        const void* data = nullptr;
        uint64_t size = 0;
        EXPECT_EQ(m_serializer.AsyncSerialize(resource, &message, &data, &size).get().result(), expected);
        if (expected == qv::rss::RESULT_SUCCESS) {
            EXPECT_NE(data, nullptr);
            EXPECT_EQ(size, 8u);
        }
        return message;
    }

    Log m_log;
    std::shared_ptr<ScriptedContext> m_context;
    GPUResourceSerializer m_serializer;
    bool m_hadVariable = false;
    std::string m_savedVariable;
};

TEST_F(GPUResourceSerializerTest, InitNeedsGpuSharing) {
    GPUResourceSerializer serializer;
    // The variable is still "0" here, so the refusal comes from the context alone; the next
    // attempt uses the supporting context, so there it comes from the variable alone. TearDown
    // restores the variable.
    EXPECT_FALSE(serializer.Init(qv::rss::ResourceSerializer(), std::make_shared<ScriptedContext>(m_log, false)));
    setenv(kDisableGpuSharingVariable, "1", 1);
    EXPECT_FALSE(serializer.Init(qv::rss::ResourceSerializer(), m_context));
    EXPECT_EQ(m_serializer.GetType(), qv::rss::RESOURCE_SERIALIZER_GPU);
}

TEST_F(GPUResourceSerializerTest, OneSharedSurfaceServesEveryFrameOfOneShape) {
    auto resource = MakeResource(2);
    qv::rss::SharedResource first = Serialize(resource, qv::rss::RESULT_SUCCESS);
    qv::rss::SharedResource second = Serialize(resource, qv::rss::RESULT_SUCCESS);
    // The first frame makes the shared surface and the second finds it usable, which is why both
    // messages carry the same memory handle.
    EXPECT_EQ(m_log.exportedAllocations, 1);
    EXPECT_EQ(first.serializer().type(), qv::rss::RESOURCE_SERIALIZER_GPU);
    EXPECT_EQ(first.serializer().gpu_info().memory_handle(), second.serializer().gpu_info().memory_handle());
    // The whole allocation is announced, 1024 + 4096 = 5120 bytes, and not just the bytes the
    // texels take.
    EXPECT_EQ(first.serializer().gpu_info().memory_size(), 16u * 8u * 2u * 4u + 4096u);
    EXPECT_EQ(first.serializer().gpu_info().semaphore_handle(), 7u);
    EXPECT_EQ(first.serializer().gpu_info().adapter_id(), AdapterInfo("Scripted vendor", "Scripted GPU").id);
    EXPECT_EQ(first.surface_info().layers(), 2);
    EXPECT_EQ(first.surface_info().width(), 16);
    EXPECT_EQ(first.uuid_high(), resource->GetUuid().GetFirstWord());
    // Every layer, into the same layer, each frame.
    const std::vector<std::pair<int, int>> layers = {{0, 0}, {1, 1}, {0, 0}, {1, 1}};
    EXPECT_EQ(m_log.copiedLayers, layers);
    // Signalled once at creation, waited for and signalled by each frame.
    EXPECT_EQ(m_log.waits, 2);
    EXPECT_EQ(m_log.signals, 3);
}

TEST_F(GPUResourceSerializerTest, ANewShapeOrAFailedWaitGetsANewSharedSurface) {
    qv::rss::SharedResource one = Serialize(MakeResource(1), qv::rss::RESULT_SUCCESS);
    // The later check uses the difference, since the first frame already waited on its own
    // surface.
    const int waitsBefore = m_log.waits;
    qv::rss::SharedResource two = Serialize(MakeResource(2), qv::rss::RESULT_SUCCESS);
    EXPECT_EQ(m_log.exportedAllocations, 2);
    // One wait is for the one-layer memory before it is let go, the other is the two-layer frame's
    // own wait on the new memory.
    EXPECT_EQ(m_log.waits - waitsBefore, 2) << "the old memory is waited for before its release";
    EXPECT_EQ(m_log.released, 1);
    EXPECT_NE(one.serializer().gpu_info().memory_handle(), two.serializer().gpu_info().memory_handle());
    EXPECT_EQ(two.surface_info().layers(), 2);

    m_log.failWaits = true;
    // Same shape as the frame before, so only the failed wait can cause the third allocation. The
    // call makes the replacement and still reports failure.
    qv::rss::SharedResource failed = Serialize(MakeResource(2), qv::rss::RESULT_FAILURE);
    EXPECT_EQ(m_log.exportedAllocations, 3);
    // The message of a failed frame carries no serializer description, so there is no handle in it
    // to import.
    EXPECT_FALSE(failed.has_serializer());
    m_log.failWaits = false;
    // A new source object again, yet nothing is allocated: the shape decides about reuse, not the
    // identity of the source.
    qv::rss::SharedResource next = Serialize(MakeResource(2), qv::rss::RESULT_SUCCESS);
    EXPECT_EQ(m_log.exportedAllocations, 3) << "the next frame uses the replacement";
}

TEST_F(GPUResourceSerializerTest, TheReceiverImportsOnlyWhatFitsAndReusesWhatItHas) {
    // One valid message is the base for all the cases below; it describes two layers in 5120 bytes
    // of memory.
    qv::rss::SharedResource message = Serialize(MakeResource(2), qv::rss::RESULT_SUCCESS);
    GPUResourceSerializer receiver;
    ASSERT_TRUE(receiver.Init(qv::rss::ResourceSerializer(), m_context));
    // Starts without a surface; a successful deserialize puts the imported one in, so an empty
    // surface shows that nothing was accepted.
    auto incoming = std::make_shared<SharedResource>(nullptr, nullptr, nullptr, nullptr);
    // The same receiver and target are used for each call, because reuse of an import depends on
    // what the receiver kept from the call before.
    auto receive = [&](const qv::rss::SharedResource& item) {
        return receiver.AsyncDeserialize(item, incoming, nullptr, 0).get().result();
    };

    struct Refused {
        const char* what;
        // A plain function pointer is enough, as the lambdas in the table capture nothing.
        void (*change)(qv::rss::SharedResource*);
        qv::rss::Result result;
    };
    const Refused refused[] = {
        {"another adapter",
         [](qv::rss::SharedResource* m) { m->mutable_serializer()->mutable_gpu_info()->set_adapter_id(42); },
         qv::rss::RESULT_ADAPTER_MISMATCH},
        {"memory smaller than the surface",
         [](qv::rss::SharedResource* m) { m->mutable_serializer()->mutable_gpu_info()->set_memory_size(16 * 8 * 4); },
         qv::rss::RESULT_FAILURE},
        {"a surface past the limits",
         [](qv::rss::SharedResource* m) { m->mutable_surface_info()->set_width(1 << 20); }, qv::rss::RESULT_FAILURE},
        {"no size", [](qv::rss::SharedResource* m) { m->mutable_surface_info()->set_height(0); },
         qv::rss::RESULT_FAILURE},
        {"no memory handle",
         [](qv::rss::SharedResource* m) { m->mutable_serializer()->mutable_gpu_info()->set_memory_handle(0); },
         qv::rss::RESULT_FAILURE},
    };
    for (const Refused& c : refused) {
        // A fresh copy for each case keeps the changes from adding up, so each refusal has one
        // cause. The 512 bytes of the memory case, for example, hold one layer of 16 x 8 while the
        // message still says two.
        qv::rss::SharedResource changed = message;
        c.change(&changed);
        EXPECT_EQ(receive(changed), c.result) << c.what;
    }
    EXPECT_EQ(m_log.imports, 0) << "nothing refused was imported";
    EXPECT_FALSE(incoming->GetSurface());

    // The unchanged message is accepted by the same receiver, so the refusals before it left
    // nothing that blocks a later import.
    EXPECT_EQ(receive(message), qv::rss::RESULT_SUCCESS);
    EXPECT_EQ(m_log.imports, 1);
    ASSERT_TRUE(incoming->GetSurface());
    EXPECT_EQ(incoming->GetSurface()->GetLayers(), 2);
    // Holding the pointer keeps this surface alive, so the comparison below cannot be met by a new
    // surface at the same address.
    auto surface = incoming->GetSurface();
    EXPECT_EQ(receive(message), qv::rss::RESULT_SUCCESS);
    EXPECT_EQ(m_log.imports, 1) << "same handles and shape: the import is reused";
    EXPECT_EQ(incoming->GetSurface(), surface);

    qv::rss::SharedResource moved = message;
    // Differs from the handle of the first import, so the receiver may not reuse the surface it
    // has.
    moved.mutable_serializer()->mutable_gpu_info()->set_memory_handle(999);
    moved.mutable_surface_info()->clear_layers();
    // Exactly one layer's worth, 16 * 8 * 4 = 512 bytes. The size refused above for two layers
    // fits once the layer count is cleared, which also shows that an exact fit is enough.
    moved.mutable_serializer()->mutable_gpu_info()->set_memory_size(16 * 8 * 4);
    EXPECT_EQ(receive(moved), qv::rss::RESULT_SUCCESS);
    EXPECT_EQ(m_log.imports, 2) << "new memory is imported again";
    EXPECT_EQ(incoming->GetSurface()->GetLayers(), 1) << "no layer count means one";
    receiver.Uninit();
}

// The frame reaches a client process through the descriptors the serializer
// offers: the memory the client imports is the memory the server wrote.
TEST_F(GPUResourceSerializerTest, AClientProcessImportsThePassedMemory) {
    // An anonymous memory file has a real descriptor that can be passed to another process and
    // read there, which the made-up handle numbers of the other tests cannot.
    const int memory = memfd_create("gpu memory", MFD_CLOEXEC);
    const int semaphore = memfd_create("gpu semaphore", MFD_CLOEXEC);
    ASSERT_GE(memory, 0);
    ASSERT_GE(semaphore, 0);
    const char frame[] = "the frame's texels";
    // Writes at offset 0 and includes the terminating zero, 19 bytes in all; the client later
    // compares the same count.
    ASSERT_EQ(pwrite(memory, frame, sizeof(frame), 0), static_cast<ssize_t>(sizeof(frame)));
    auto sender = std::make_shared<DescriptorSender>();
    // The process id in the name keeps test runs on one machine from colliding.
    ASSERT_TRUE(sender->Open("dorvale-test-gpu." + std::to_string(getpid())));
    GPUResourceSerializer serializer;
    ASSERT_TRUE(serializer.Init(qv::rss::ResourceSerializer(), m_context));
    // Set before the first frame, because that frame makes the shared surface whose descriptors
    // are offered.
    serializer.SetDescriptorSender(sender);
    // The next allocation reports this number as its handle, so the serializer gets a descriptor
    // that is really open.
    m_log.nextHandle = static_cast<uint64_t>(memory);
    m_log.semaphoreHandle = static_cast<uint64_t>(semaphore);
    qv::rss::SharedResource message;
    const void* data = nullptr;
    uint64_t size = 0;
    ASSERT_EQ(serializer.AsyncSerialize(MakeResource(1), &message, &data, &size).get().result(),
              qv::rss::RESULT_SUCCESS);
    const qv::rss::GPUResourceSerializerInfo& info = message.serializer().gpu_info();
    EXPECT_EQ(info.descriptor_socket(), sender->GetName());
    EXPECT_EQ(info.memory_handle(), 1u) << "a generation, not a descriptor number";
    EXPECT_EQ(info.semaphore_handle(), 1u);
    // The offer holds copies: the server's own descriptors may go before the
    // client takes them.
    close(memory);
    close(semaphore);

    // The child leaves through _exit on each path, so it neither goes on with the remaining tests
    // nor runs the parent's cleanup. Exit code 2 means the import failed, 3 that the bytes
    // differed or the import was not reused.
    const pid_t child = fork();
    if (child == 0) {
        // The client: a receiver of its own imports what the socket hands it.
        Log log;
        // Its own log starts at zero, so an import count of 1 belongs to the client alone.
        auto context = std::make_shared<ScriptedContext>(log, true);
        GPUResourceSerializer receiver;
        auto incoming = std::make_shared<SharedResource>(nullptr, nullptr, nullptr, nullptr);
        if (!receiver.Init(qv::rss::ResourceSerializer(), context) ||
            receiver.AsyncDeserialize(message, incoming, nullptr, 0).get().result() != qv::rss::RESULT_SUCCESS ||
            log.imports != 1) {
            _exit(2);
        }
        // The imported memory carries the received descriptor as a number in its pointer-sized
        // handle; it is turned back into an int for pread.
        const auto descriptor =
            static_cast<int>(reinterpret_cast<uintptr_t>(receiver.GetSharedSurface()->GetExternalMemory()->GetHandle()));
        char seen[sizeof(frame)] = {};
        const bool same = pread(descriptor, seen, sizeof(seen), 0) == static_cast<ssize_t>(sizeof(seen)) &&
                          std::memcmp(seen, frame, sizeof(frame)) == 0;
        // A second frame of the same generation reuses the import.
        const bool reused = receiver.AsyncDeserialize(message, incoming, nullptr, 0).get().result() ==
                                qv::rss::RESULT_SUCCESS &&
                            log.imports == 1;
        _exit(same && reused ? 0 : 3);
    }
    ASSERT_GT(child, 0);
    // The process id is known only after the fork. The client may be asking already, so it has to
    // be allowed before Serve runs.
    sender->AllowPeer(static_cast<uint32_t>(child));
    // One round is enough for both of the client's deserialize calls, since the second reuses the
    // import and asks for nothing.
    EXPECT_EQ(sender->Serve(-1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    serializer.Uninit();
    // Uninit lets the shared surface go and takes the offer back with it; an offer left behind
    // would keep copies of the descriptors open.
    EXPECT_EQ(sender->GetOfferCount(), 0u) << "withdrawn with the shared surface";
}

// What a client process read through the memory it imported for message;
// empty when the import failed. The sender serves until the client ended.
std::string ImportInAClient(DescriptorSender& sender, const qv::rss::SharedResource& message) {
    // Memory of a forked child is not visible to the parent, so the bytes it read come back
    // through this pipe.
    int ends[2] = {-1, -1};
    if (pipe(ends) != 0) {
        return {};
    }
    const pid_t child = fork();
    if (child == 0) {
        close(ends[0]);
        Log log;
        auto context = std::make_shared<ScriptedContext>(log, true);
        GPUResourceSerializer receiver;
        auto incoming = std::make_shared<SharedResource>(nullptr, nullptr, nullptr, nullptr);
        // The client asks the socket during this call, which is why the parent has to be serving
        // meanwhile. A withdrawn offer ends here with exit code 2.
        if (!receiver.Init(qv::rss::ResourceSerializer(), context) ||
            receiver.AsyncDeserialize(message, incoming, nullptr, 0).get().result() != qv::rss::RESULT_SUCCESS) {
            _exit(2);
        }
        const auto descriptor =
            static_cast<int>(reinterpret_cast<uintptr_t>(receiver.GetSharedSurface()->GetExternalMemory()->GetHandle()));
        // At most 64 bytes are passed on, here and in the parent's buffer, so a text used with
        // this helper must not be longer.
        char seen[64] = {};
        const ssize_t count = pread(descriptor, seen, sizeof(seen), 0);
        // Success needs at least one byte read and all of them written; an empty memory counts as
        // a failure.
        _exit(count > 0 && write(ends[1], seen, static_cast<size_t>(count)) == count ? 0 : 3);
    }
    // The parent must drop its write end, or the read below would block for good after a client
    // that wrote nothing: end of file comes only when no write end is open.
    close(ends[1]);
    // A failed fork arrives here with -1 and is reported as an empty result, with both ends
    // closed.
    if (child <= 0) {
        close(ends[0]);
        return {};
    }
    sender.AllowPeer(static_cast<uint32_t>(child));
    int status = 0;
    // Serving in short rounds lets the loop notice a client that ended without asking. waitpid
    // with WNOHANG gives 0 while the child runs, and collects it once it has ended.
    while (waitpid(child, &status, WNOHANG) == 0) {
        sender.Serve(50);
    }
    // The child has been collected, so the system may give its process id to some other process;
    // the permission must not stay with the number.
    sender.ForgetPeer(static_cast<uint32_t>(child));
    char seen[64] = {};
    // Reading only after the child ended works because so few bytes fit in the pipe's buffer and
    // the child's write does not wait for a reader.
    const ssize_t count = read(ends[0], seen, sizeof(seen));
    close(ends[0]);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && count > 0 ? std::string(seen, static_cast<size_t>(count))
                                                                       : std::string();
}

// The server shares the device view and the scene view through two GPU
// serializers on one sender: a client asking for either imports that view's
// memory, also after one view's memory was released and made anew.
TEST_F(GPUResourceSerializerTest, TwoSerializersOnOneSenderEachOfferTheirOwnMemory) {
    auto sender = std::make_shared<DescriptorSender>();
    ASSERT_TRUE(sender->Open("dorvale-test-gpu-views." + std::to_string(getpid())));
    // The resource, serializer and last message of one view stay together, so an old message can
    // be tried again after its memory is gone.
    struct View {
        const char* bytes;
        std::shared_ptr<SharedResource> resource;
        GPUResourceSerializer serializer;
        qv::rss::SharedResource message;
    };
    View device{"frame of the device view", MakeResource(1), {}, {}};
    View scene{"frame of the scene view", MakeResource(1), {}, {}};
    // Both views offer this one semaphore descriptor. It stays open to the end because the device
    // view is serialized once more later.
    const int semaphore = memfd_create("gpu semaphore", MFD_CLOEXEC);
    ASSERT_GE(semaphore, 0);
    m_log.semaphoreHandle = static_cast<uint64_t>(semaphore);
    // Each view's next shared surface is made on a memfd holding text.
    const auto serialize = [&](View& view, const char* text) {
        // Each call expects the serializer to have no shared surface yet: only a fresh allocation
        // takes up nextHandle, and with it the new text. The assertions return from this lambda
        // only, not from the test.
        const int memory = memfd_create("gpu memory", MFD_CLOEXEC);
        ASSERT_GE(memory, 0);
        ASSERT_EQ(pwrite(memory, text, strlen(text), 0), static_cast<ssize_t>(strlen(text)));
        m_log.nextHandle = static_cast<uint64_t>(memory);
        // Clears what the frame before described, so the checks see only what this call wrote.
        view.message.Clear();
        const void* data = nullptr;
        uint64_t size = 0;
        ASSERT_EQ(view.serializer.AsyncSerialize(view.resource, &view.message, &data, &size).get().result(),
                  qv::rss::RESULT_SUCCESS);
        close(memory);  // the offer holds its own copy
    };
    for (View* view : {&device, &scene}) {
        ASSERT_TRUE(view->serializer.Init(qv::rss::ResourceSerializer(), m_context));
        view->serializer.SetDescriptorSender(sender);
        serialize(*view, view->bytes);
    }
    // The client asks by this number alone on a socket both views share, so equal numbers would
    // hand one view's memory to the other's client.
    EXPECT_NE(device.message.serializer().gpu_info().memory_handle(),
              scene.message.serializer().gpu_info().memory_handle())
        << "no two offers share a generation";
    EXPECT_EQ(ImportInAClient(*sender, device.message), device.bytes);
    EXPECT_EQ(ImportInAClient(*sender, scene.message), scene.bytes);

    // The device view's memory goes: the scene view's offer stays.
    device.serializer.Uninit();
    // The message still names the old generation, and with that offer gone the client's import
    // fails, which the helper reports as an empty string.
    EXPECT_EQ(ImportInAClient(*sender, device.message), "") << "withdrawn";
    EXPECT_EQ(ImportInAClient(*sender, scene.message), scene.bytes);

    // ... and comes back on new memory under a new generation.
    ASSERT_TRUE(device.serializer.Init(qv::rss::ResourceSerializer(), m_context));
    device.serializer.SetDescriptorSender(sender);
    // Has to be read first, as serialize clears the message that holds it.
    const uint64_t before = device.message.serializer().gpu_info().memory_handle();
    serialize(device, "second frame of the device view");
    // A number that only grows cannot match a message from before, so an old frame does not lead
    // to the new memory.
    EXPECT_GT(device.message.serializer().gpu_info().memory_handle(), before);
    EXPECT_EQ(ImportInAClient(*sender, device.message), "second frame of the device view");
    // The scene view was not serialized again: its first message stays valid through the other
    // view's withdrawal and return.
    EXPECT_EQ(ImportInAClient(*sender, scene.message), scene.bytes);
    device.serializer.Uninit();
    scene.serializer.Uninit();
    EXPECT_EQ(sender->GetOfferCount(), 0u);
    close(semaphore);
}

// What the sending side is given for a resource asking for GPU sharing: the
// GPU serializer only where its handles can reach the client.
TEST_F(GPUResourceSerializerTest, AClientThatCannotTakeDescriptorsGetsTheDownload) {
    // The scripted context has no shared context for the default serializer's
    // worker: an uninitialised serializer, whose description names no GPU
    // type, stands in for it.
    class Builder : public SerializerBuilder {
    public:
        using SerializerBuilder::SerializerBuilder;
        // The type in GetInfo is what tells the two outcomes apart below, so this object must not
        // be initialised, or it would name the GPU type as well.
        std::shared_ptr<ResourceSerializer> BuildDefaultSerializer() override {
            return std::make_shared<GPUResourceSerializer>();
        }
    };
    qv::rss::ResourceSerializer description;
    description.set_type(qv::rss::RESOURCE_SERIALIZER_GPU);
    Builder builder(m_context);
    auto sender = std::make_shared<DescriptorSender>();
    struct Case {
        const char* what;
        bool open;
        bool peer;
        bool gpu;
    } cases[] = {
        {"no descriptor sender", false, false, false},
        {"a sender that knows no client", true, false, false},
        {"a sender that knows the client", true, true, true},
    };
    // The cases build on each other, since sender and builder keep their state: the second opens
    // the sender, the third adds the peer. Their order cannot be changed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.open) {
            // The third case finds the sender open already and skips a second Open.
            ASSERT_TRUE(sender->IsOpen() || sender->Open("dorvale-test-builder." + std::to_string(getpid())));
            builder.SetDescriptorSender(sender);
        }
        if (c.peer) {
            // The test's own process serves as the client: nothing connects here, the builder only
            // needs to find a peer that is running.
            ASSERT_TRUE(sender->AllowPeer(static_cast<uint32_t>(getpid())));
        }
        std::shared_ptr<ResourceSerializer> made = builder.Build(nullptr, description, true);
        ASSERT_TRUE(made);
        EXPECT_EQ(made->GetInfo().type() == qv::rss::RESOURCE_SERIALIZER_GPU, c.gpu);
        made->Uninit();
    }
    // The receiving side imports whatever arrives.
    builder.SetDescriptorSender(nullptr);
    // With no sender set and the last argument false for the receiving side, the GPU type is still
    // built: taking descriptors needs no sender of one's own.
    std::shared_ptr<ResourceSerializer> receiver = builder.Build(nullptr, description, false);
    ASSERT_TRUE(receiver);
    EXPECT_EQ(receiver->GetInfo().type(), qv::rss::RESOURCE_SERIALIZER_GPU);
    receiver->Uninit();
}

// A server's frames follow its client processes: a resource asking for GPU
// sharing takes the download while no client can take the descriptors, the
// GPU serializer once one can, and the download again once it went, through
// the transport that keeps one serializer per type asked for.
TEST_F(GPUResourceSerializerTest, FramesTakeTheGpuPathOnlyWhileAClientProcessCanTakeIt) {
    // The scripted context has no shared context for the default
    // serializer's worker: this stands in for the download.
    class Download : public ResourceSerializer {
    public:
        // The type is set in the info as well as returned by GetType, so both ways of asking give
        // the same answer.
        Download() { m_info.set_type(qv::rss::RESOURCE_SERIALIZER_DEFAULT); }
        bool Init(const qv::rss::ResourceSerializer&, std::shared_ptr<RenderDeviceContext>) override { return true; }
        bool Uninit() override { return true; }
        qv::rss::ResourceSerializerType GetType() const override { return qv::rss::RESOURCE_SERIALIZER_DEFAULT; }
        const qv::rss::ResourceSerializer& GetInfo() const override { return m_info; }
        std::future<qv::rss::SerializationResult> AsyncSerialize(std::shared_ptr<SharedResource>,
                                                                 qv::rss::SharedResource*, const void**,
                                                                 uint64_t*) override {
            // The test only asks which serializer is chosen and sends no frame, so the transfer
            // methods just return a finished failure.
            return MakeReadyResult(MakeSerializationResult(Uuid(), qv::rss::RESULT_FAILURE));
        }
        std::future<qv::rss::SerializationResult> AsyncDeserialize(const qv::rss::SharedResource&,
                                                                   std::shared_ptr<SharedResource>, const void*,
                                                                   uint64_t) override {
            return MakeReadyResult(MakeSerializationResult(Uuid(), qv::rss::RESULT_FAILURE));
        }

    private:
        qv::rss::ResourceSerializer m_info;
    };
    class Builder : public SerializerBuilder {
    public:
        using SerializerBuilder::SerializerBuilder;
        std::shared_ptr<ResourceSerializer> BuildDefaultSerializer() override { return std::make_shared<Download>(); }
    };
    auto sender = std::make_shared<DescriptorSender>();
    ASSERT_TRUE(sender->Open("dorvale-test-follow." + std::to_string(getpid())));
    std::unique_ptr<SerializerBuilder> builder = std::make_unique<Builder>(m_context);
    // Set before the transport is given the builder, which it later uses to make the serializers.
    builder->SetDescriptorSender(sender);
    Transport transport;
    // Left empty: choosing a serializer needs no link.
    std::vector<std::unique_ptr<Link>> links;
    ASSERT_TRUE(transport.Init(links, builder));
    std::shared_ptr<SharedResource> resource = MakeResource(1);
    qv::rss::ResourceSharingConfig config;
    // The resource asks for GPU sharing throughout; only the set of clients changes what it gets.
    config.mutable_serializer()->set_type(qv::rss::RESOURCE_SERIALIZER_GPU);
    resource->SetConfig(config);

    // The client: a process that runs until its pipe closes.
    int ends[2] = {-1, -1};
    ASSERT_EQ(pipe(ends), 0);
    const pid_t client = fork();
    if (client == 0) {
        // The child blocks in read until the parent closes the write end, then gets 0 for end of
        // file and exits with 0. It must close its own copy of that end first, or the end of file
        // would not come.
        char word = 0;
        close(ends[1]);
        _exit(read(ends[0], &word, 1) >= 0 ? 0 : 1);
    }
    close(ends[0]);
    ASSERT_GT(client, 0);
    const auto clientPid = static_cast<uint32_t>(client);
    const auto endClient = [&] {
        close(ends[1]);
        siginfo_t info{};
        // WNOWAIT waits for the exit but leaves the child uncollected, so its process id cannot be
        // reused yet and the final waitpid can still fetch the status. The sender must therefore
        // recognise an ended process whose id still exists.
        waitid(P_PID, static_cast<id_t>(client), &info, WEXITED | WNOWAIT);
    };

    // Lives outside the loop because FollowDescriptorPeers keeps in it, from one step to the next,
    // what it saw last.
    uint64_t seen = 0;
    struct Step {
        const char* what;
        std::function<void()> change;
        qv::rss::ResourceSerializerType type;
    } steps[] = {
        {"no client yet", [] {}, qv::rss::RESOURCE_SERIALIZER_DEFAULT},
        {"a client registered", [&] { sender->AllowPeer(clientPid); }, qv::rss::RESOURCE_SERIALIZER_GPU},
        {"the next frame", [] {}, qv::rss::RESOURCE_SERIALIZER_GPU},
        {"the client unregistered", [&] { sender->ForgetPeer(clientPid); }, qv::rss::RESOURCE_SERIALIZER_DEFAULT},
        {"it registered again", [&] { sender->AllowPeer(clientPid); }, qv::rss::RESOURCE_SERIALIZER_GPU},
        {"its process ended", endClient, qv::rss::RESOURCE_SERIALIZER_DEFAULT},
    };
    // Holding the serializer of the step before keeps its address from being reused, so equal
    // pointers mean the same object.
    std::shared_ptr<ResourceSerializer> previous;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        // Comes between the change and the lookup: the transport keeps the serializer it has for
        // the type asked for, and that type stays GPU, so the lookup alone would go on returning
        // the old choice.
        FollowDescriptorPeers(*sender, &seen, {resource});
        std::shared_ptr<ResourceSerializer> serializer = transport.FindSerializer(resource, true);
        ASSERT_TRUE(serializer);
        EXPECT_EQ(serializer->GetType(), step.type);
        // Two steps in a row share a type just once, at "the next frame", where the GPU serializer
        // must be the same object; at the other steps the type itself changes.
        if (previous && previous->GetType() == step.type) {
            EXPECT_EQ(serializer, previous) << "kept while the type stays";
        }
        previous = serializer;
    }
    int status = 0;
    // Collects the child that endClient left waiting; exit code 0 shows it ended by the closed
    // pipe and not by a failed read.
    ASSERT_EQ(waitpid(client, &status, 0), client);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    transport.Shutdown();
}

}  // namespace
}  // namespace qv::graphics::ResourceSharingService
