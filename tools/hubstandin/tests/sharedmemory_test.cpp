// The shared-memory service: create, create again, find, resize, portable
// configurations and delete, with the objects opened as a client opens them.
#include <gtest/gtest.h>

#include <cstring>

#include <utils/sharedmemory.h>
#include <utils/sharedmutex.h>

#include "testhelpers.h"

namespace standin::test {
namespace {

using namespace qv::hvx;

// Checks shared-memory requests from both sides: the replies of the hub, and the system objects
// that those replies name, which the test opens itself. Creating a block yields three names, for
// its memory, its generation counter and its mutex, and later steps reach the objects through
// these names alone. Create and Find expect their request to succeed, so a test of a refused
// request calls the client directly. Access works on a block's content while holding its mutex.
// StartHub has to come before any of the requests.
class SharedMemoryRequests : public HubTest {
protected:
    // A failed call is recorded with the hub's error text but does not end the test, so the caller
    // gets a reply object either way.
    CreateServerSharedMemory_Reply Create(const std::string& name, uint64_t size, bool resizable) {
        CreateServerSharedMemory request;
        request.set_name(name);
        request.set_size(size);
        request.set_resizable(resizable);
        CreateServerSharedMemory_Reply reply;
        EXPECT_TRUE(client->Call(request, reply)) << client->LastErrorText();
        return reply;
    }

    // The call must succeed even for a name that does not exist; whether there is such a block is
    // told by found() in the reply.
    FindServerSharedMemory_Reply Find(const std::string& name) {
        FindServerSharedMemory request;
        request.set_name(name);
        FindServerSharedMemory_Reply reply;
        EXPECT_TRUE(client->Call(request, reply)) << client->LastAnswer().typeName;
        return reply;
    }

    // Opens the memory the way the shared-memory accessor does and writes or
    // reads its first bytes under the block's mutex.
    static std::string Access(const std::string& memoryName, uint64_t size, bool resizable,
                              const std::string& mutexName, const std::string& write) {
        // The kind has to match the one the hub used: a resizable block is a FILE memory, a fixed
        // one a PAGEFILE memory.
        auto memory = qv::CreateSharedMemory(memoryName, size, resizable ? qv::SharedMemory::FILE
                                                                         : qv::SharedMemory::PAGEFILE);
        qv::SharedMutex mutex(mutexName);
        // The order matters: the mutex is locked only after both objects have opened, and the lock
        // waits at most 5000 ms.
        if (!memory->Open() || !mutex.Open() || !mutex.Lock(5000)) {
            // This text equals none of the expected contents, so the caller's comparison fails and
            // shows why.
            return "<cannot open>";
        }
        auto* bytes = static_cast<char*>(memory->Attach(qv::SharedMemory::ReadWrite));
        std::string read;
        if (bytes != nullptr) {
            // The text to write must fit into the block, and the block must hold at least 5 bytes,
            // the fixed length read back, as in "hello" and "abcde". If attaching failed, the
            // result stays empty.
            std::memcpy(bytes, write.data(), write.size());
            read.assign(bytes, 5);
        }
        // The memory is detached while the mutex is still held, so no access to it falls outside
        // the lock.
        memory->Detach();
        mutex.Unlock();
        return read;
    }
};

TEST_F(SharedMemoryRequests, CreatesFindsResizesAndDeletesBlocks) {
    StartHub();
    const CreateServerSharedMemory_Reply created = Create("frames/left", 4096, true);
    EXPECT_EQ(created.size(), 4096u);
    EXPECT_TRUE(created.resizable());
    EXPECT_EQ(Access(created.memory_name(), 4096, true, created.mutex_name(), "hello"), "hello");
    // The generation is a block of its own, 8 bytes for one uint64_t. It is a PAGEFILE memory even
    // though the block it belongs to is a FILE memory.
    auto generation = qv::CreateSharedMemory(created.generation_name(), 8, qv::SharedMemory::PAGEFILE);
    ASSERT_TRUE(generation->Open());
    ASSERT_NE(generation->Attach(qv::SharedMemory::Read), nullptr);
    // A block that was never resized starts at generation 0.
    EXPECT_EQ(*static_cast<const uint64_t*>(generation->GetData()), 0u);
    generation->Close();

    // The name is taken: qv.hvx.Error, after which a client finds the block.
    CreateServerSharedMemory again;
    // The size and the resizable flag differ from the first request, so it is the name alone that
    // makes the hub refuse.
    again.set_name("frames/left");
    again.set_size(16);
    again.set_resizable(false);
    CreateServerSharedMemory_Reply refused;
    EXPECT_FALSE(client->Call(again, refused));
    EXPECT_EQ(client->LastAnswer().typeName, "qv.hvx.Error");
    // The refused request must not have touched the first block: its names and its resizable flag
    // are unchanged.
    FindServerSharedMemory_Reply found = Find("frames/left");
    EXPECT_TRUE(found.found());
    EXPECT_EQ(found.memory_name(), created.memory_name());
    EXPECT_EQ(found.generation_name(), created.generation_name());
    EXPECT_EQ(found.mutex_name(), created.mutex_name());
    EXPECT_TRUE(found.resizable());
    EXPECT_TRUE(found.has_not_portable());

    ResizeServerSharedMemory resize;
    resize.set_name("frames/left");
    // The block grows from 4096 to 12288 bytes.
    resize.set_size(3 * 4096);
    ResizeServerSharedMemory_Reply resized;
    ASSERT_TRUE(client->Call(resize, resized)) << client->LastErrorText();
    // Resizing gives the block a new memory under a new name. The generation and the mutex keep
    // their names, so a client can go on using both across the resize.
    EXPECT_NE(resized.memory_name(), created.memory_name());
    EXPECT_EQ(resized.generation_name(), created.generation_name());
    EXPECT_EQ(resized.mutex_name(), created.mutex_name());
    EXPECT_EQ(resized.size(), 3u * 4096u);
    // The content moved with the block.
    EXPECT_EQ(Access(resized.memory_name(), 3 * 4096, true, resized.mutex_name(), "hello"), "hello");

    DeleteServerSharedMemory remove;
    remove.set_name("frames/left");
    DeleteServerSharedMemory_Reply removed;
    ASSERT_TRUE(client->Call(remove, removed));
    // The second delete finds no block under the name and is refused.
    EXPECT_FALSE(client->Call(remove, removed));
    EXPECT_EQ(client->LastAnswer().typeName, "qv.hvx.Error");
    // The objects themselves are looked for, since the hub could forget a block and still leave
    // its memory or mutex behind. The memory is sought under its name after the resize.
    EXPECT_FALSE(qv::CreateSharedMemory(resized.memory_name(), 3 * 4096, qv::SharedMemory::FILE)->Exists());
    EXPECT_FALSE(qv::SharedMutex(created.mutex_name()).Exists());

    // A missing block is still a complete Reply.
    found = Find("frames/left");
    EXPECT_FALSE(found.found());
    // IsInitialized is true only when all required fields are set, so a client can parse this
    // answer like any other.
    EXPECT_TRUE(found.IsInitialized());
}

TEST_F(SharedMemoryRequests, RefusesWhatABlockCannotDo) {
    StartHub();
    const CreateServerSharedMemory_Reply fixed = Create("fixed", 100, false);
    EXPECT_FALSE(fixed.resizable());
    EXPECT_EQ(Access(fixed.memory_name(), 100, false, fixed.mutex_name(), "abcde"), "abcde");
    struct Case {
        const char* name;
        uint64_t size;
        const char* error;
    } cases[] = {
        {"fixed", 200, "shared memory fixed is not resizable"},
        {"absent", 200, "no shared memory absent"},
    };
    // The two refusals differ in their text: the first block exists but is fixed, the second does
    // not exist.
    for (const Case& test : cases) {
        ResizeServerSharedMemory resize;
        resize.set_name(test.name);
        resize.set_size(test.size);
        ResizeServerSharedMemory_Reply reply;
        EXPECT_FALSE(client->Call(resize, reply));
        EXPECT_EQ(client->LastErrorText(), test.error);
    }
    CreateServerSharedMemory huge;
    huge.set_name("huge");
    // One tebibyte. The shift is done on a uint64_t because a shift by 40 would overflow a 32-bit
    // int.
    huge.set_size(uint64_t{1} << 40);
    huge.set_resizable(false);
    CreateServerSharedMemory_Reply reply;
    EXPECT_FALSE(client->Call(huge, reply));
    // A create that failed must not leave the name taken.
    EXPECT_FALSE(Find("huge").found());
}

TEST_F(SharedMemoryRequests, HoldsPortableConfigurations) {
    StartHub();
    // The reply is not needed, as the requests below address the block by its name.
    Create("portable", 64, false);
    GetPortableSharedMemoryConfiguration get;
    get.set_name("portable");
    GetPortableSharedMemoryConfiguration_Reply configuration;
    EXPECT_FALSE(client->Call(get, configuration));
    EXPECT_EQ(client->LastAnswer().typeName, "qv.hvx.GetPortableSharedMemoryConfiguration.NotPortable");

    SetPortableSharedMemoryConfiguration set;
    set.set_name("portable");
    // The two parameters get different values, 7 and 5, so a mix-up of the outer and the inner one
    // would show.
    set.mutable_configuration()->set_parameter(7);
    set.mutable_configuration()->mutable_transmission_settings()->set_parameter(5);
    set.mutable_configuration()->mutable_transmission_settings()->set_option(true);
    // Calling the mutable accessor is enough to mark this submessage as present, even with nothing
    // set in it.
    set.mutable_configuration()->mutable_transmission_settings()->mutable_flat();
    SetPortableSharedMemoryConfiguration_Reply setReply;
    ASSERT_TRUE(client->Call(set, setReply));
    ASSERT_TRUE(client->Call(get, configuration));
    EXPECT_EQ(configuration.configuration().parameter(), 7u);
    // Find carries the configuration too, so a client needs no second request to learn it.
    const FindServerSharedMemory_Reply found = Find("portable");
    ASSERT_TRUE(found.has_portable_configuration());
    EXPECT_EQ(found.portable_configuration().transmission_settings().parameter(), 5u);

    ClearPortableSharedMemoryConfiguration clear;
    clear.set_name("portable");
    ClearPortableSharedMemoryConfiguration_Reply cleared;
    ASSERT_TRUE(client->Call(clear, cleared));
    // After clearing, the block is reported as not portable, as a new one is.
    EXPECT_TRUE(Find("portable").has_not_portable());
    clear.set_name("absent");
    EXPECT_FALSE(client->Call(clear, cleared));
}

TEST_F(SharedMemoryRequests, DeletesItsBlocksWhenItStops) {
    StartHub();
    const CreateServerSharedMemory_Reply created = Create("left over", 4096, false);
    // The names in the create reply outlive the hub, which lets the test look for the objects
    // afterwards.
    Hub().Stop();
    // Each probe builds a new object from the name and asks only whether it exists, so the probe
    // does not open it. The block was created fixed, hence PAGEFILE.
    EXPECT_FALSE(qv::CreateSharedMemory(created.memory_name(), 4096, qv::SharedMemory::PAGEFILE)->Exists());
    EXPECT_FALSE(qv::CreateSharedMemory(created.generation_name(), 8, qv::SharedMemory::PAGEFILE)->Exists());
    EXPECT_FALSE(qv::SharedMutex(created.mutex_name()).Exists());
}

}  // namespace
}  // namespace standin::test
