// The shared-memory accessor: hub requests against a fake hub thread, locking
// and generations with SharedMemory and SharedMutex objects made here, a
// writer in another process (also one killed while holding the lock), write
// ranges, the scoped locks and the write announcement.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bufferdescriptors.pb.h"
#include "hvx.pb.h"
#include "hvxrequests.pb.h"
#include "portablesharedmemoryconfiguration.pb.h"
#include "sharedmemorymanager.pb.h"

#include <messaging/amessage.h>
#include <messaging/amessagecontext.h>
#include <messaging/amessagepipe.h>
#include <messaging/isharedbufferproducer.h>
#include <messaging/messageutils.h>
#include <messaging/monitoredsharedmemorylock.h>
#include <messaging/sharedmemoryaccessor.h>
#include <messaging/zmqmessagemanager.h>
#include <utils/osutils.h>
#include <utils/processfactory.h>
#include <utils/serverregistry.h>

#include "testsupport.h"

namespace qv {
namespace {

using test::LogCapture;
using test::UniqueName;

// As a size, this stands for everything from the offset to the end of the buffer: with offset 100
// in 1000 bytes it means 900.
constexpr uint64_t kToEnd = SharedMemoryAccessor::kToEnd;

// One fixed configuration serves both sides: the tests pass it to Create(), and the fake hub
// answers with it. The parameter 3 is what the tests look for after a fetch.
hvx::PortableSharedMemoryConfiguration SomeConfiguration() {
    hvx::PortableSharedMemoryConfiguration configuration;
    configuration.set_parameter(3);
    configuration.mutable_transmission_settings()->set_parameter(4);
    configuration.mutable_transmission_settings()->set_option(true);
    return configuration;
}

// What the hub keeps of one buffer; the objects live as long as the entry.
struct HubBuffer {
    std::string memoryName;
    std::string generationName;
    std::string mutexName;
    uint64_t size = 0;
    bool resizable = false;
    bool portable = false;
    std::shared_ptr<SharedMemory> memory;
    std::shared_ptr<SharedMemory> generation;
    std::shared_ptr<SharedMutex> mutex;

    // The counter is written straight into the shared memory without taking the mutex, so tests
    // call this while no writer is running. A failed ASSERT leaves just this function, not the
    // calling test.
    void SetGeneration(uint64_t value) const {
        void* counter = generation->Attach(SharedMemory::ReadWrite);
        ASSERT_NE(counter, nullptr);
        std::memcpy(counter, &value, sizeof(value));
        generation->Detach();
    }
    // This reads the counter from the hub's own object, independently of any accessor under test.
    // It takes no mutex either, so it belongs after an unlock or a join.
    uint64_t GetGeneration() const {
        uint64_t value = 0;
        const void* counter = generation->Attach(SharedMemory::Read);
        std::memcpy(&value, counter, sizeof(value));
        generation->Detach();
        return value;
    }
};

// Answers the shared-memory requests of the hub on its own thread, through a
// server pipe made on that thread.
class FakeHub {
public:
    // The constructor blocks until the server thread reports whether its pipe exists, so a client
    // created afterwards has a server to talk to. The lambda is mutable because it owns the moved
    // promise and passes it on by non-const reference.
    FakeHub(AMessagePipeProvider* provider, const MessageAddress& address) : m_provider(provider) {
        std::promise<bool> ready;
        std::future<bool> isReady = ready.get_future();
        m_thread = std::thread([this, address, ready = std::move(ready)]() mutable { Serve(address, ready); });
        EXPECT_TRUE(isReady.get());
    }
    // The flag must be set before the join, or the loop in Serve() would go on and the join would
    // not return.
    ~FakeHub() {
        m_stop = true;
        m_thread.join();
    }

    // A buffer as the hub creates it: new objects, counter 0.
    const HubBuffer& Add(const std::string& name, uint64_t size, bool resizable, bool portable) {
        // The returned reference points into a std::map and stays valid when other names are
        // added. Adding or resizing the same name assigns over the entry, so an older reference
        // then shows the new objects.
        std::lock_guard lock(m_mutex);
        return MakeBuffer(name, size, resizable, portable);
    }
    const HubBuffer* Find(const std::string& name) {
        std::lock_guard lock(m_mutex);
        auto found = m_buffers.find(name);
        return found != m_buffers.end() ? &found->second : nullptr;
    }
    int Count(const std::string& typeName) {
        std::lock_guard lock(m_mutex);
        // A type not yet received reads as 0, because operator[] inserts a zero. Serve() counts a
        // request before answering it, so the count is up to date once a client has its reply.
        return m_counts[typeName];
    }

private:
    // The caller must hold m_mutex, as Add() and Serve() do; std::mutex is not recursive, so
    // locking it again here would be an error.
    HubBuffer& MakeBuffer(const std::string& name, uint64_t size, bool resizable, bool portable) {
        HubBuffer buffer;
        // The system-wide names are made unique on each call, so a buffer recreated under the same
        // hub name gets three new objects and accessors must take the new names from the reply.
        buffer.memoryName = UniqueName(name + ".memory");
        buffer.generationName = UniqueName(name + ".generation");
        buffer.mutexName = UniqueName(name + ".mutex");
        buffer.size = size;
        buffer.resizable = resizable;
        buffer.portable = portable;
        // The kind of memory follows the resizable flag: FILE for buffers that may grow, PAGEFILE
        // for fixed ones. The generation counter below is fixed at 8 bytes, the size of one
        // uint64_t.
        buffer.memory = CreateSharedMemory(buffer.memoryName, size, resizable ? SharedMemory::FILE : SharedMemory::PAGEFILE);
        EXPECT_TRUE(buffer.memory->Create());
        buffer.generation = CreateSharedMemory(buffer.generationName, 8, SharedMemory::PAGEFILE);
        EXPECT_TRUE(buffer.generation->Create());
        buffer.mutex = std::make_shared<SharedMutex>(buffer.mutexName);
        EXPECT_TRUE(buffer.mutex->Create());
        // The copy shares the objects through shared_ptr, so they outlive the local variable.
        // Overwriting an existing entry drops the hub's hold on the previous objects.
        m_buffers[name] = buffer;
        return m_buffers[name];
    }

    template <typename T>
    bool Decode(AMessage* request, T& message) {
        return m_provider->GetMessageContext()->DecodeMessage(request, &message);
    }

    // The pipe is created, used and disposed of on this one thread; nothing else in the class
    // touches it.
    void Serve(const MessageAddress& address, std::promise<bool>& ready) {
        AMessagePipeRequestReply* server = m_provider->GetRequestReplyServer(address, "");
        // The promise is fulfilled on failure too. Without that the constructor would wait for a
        // value that does not come, instead of failing its expectation.
        ready.set_value(server != nullptr);
        if (server == nullptr) {
            return;
        }
        while (!m_stop) {
            // The short time-out makes the loop look at m_stop again even when no request arrives,
            // which bounds how long the destructor waits.
            std::unique_ptr<AMessage> request(server->ReceiveNext(20, nullptr));
            if (request) {
                // The lock covers counting and answering together, so a test calling Count() or
                // Find() sees a request either not at all or with its effect on the buffers
                // complete.
                std::lock_guard lock(m_mutex);
                ++m_counts[request->GetTypeName()];
                Answer(server, request.get());
            }
        }
        m_provider->DisposePipe(server);
    }

    // A refusal is a reply of its own type, so the requester gets an answer instead of waiting for
    // its time-out.
    void SendError(AMessagePipeRequestReply* server, const std::string& text) {
        hvx::Error error;
        error.set_error(text);
        MessageUtils::Send(server, error, 5000);
    }

    // Runs under m_mutex.
    void Answer(AMessagePipeRequestReply* server, AMessage* request) {
        const std::string& type = request->GetTypeName();
        if (type == "qv.hvx.FindServerSharedMemory") {
            hvx::FindServerSharedMemory find;
            Decode(request, find);
            hvx::FindServerSharedMemory::Reply reply;
            auto found = m_buffers.find(find.name());
            // An unknown name is not an error here. The reply says found = false and still fills
            // in the other fields, with empty names and size 0.
            reply.set_found(found != m_buffers.end());
            reply.set_memory_name(reply.found() ? found->second.memoryName : "");
            reply.set_generation_name(reply.found() ? found->second.generationName : "");
            reply.set_mutex_name(reply.found() ? found->second.mutexName : "");
            reply.set_size(reply.found() ? found->second.size : 0);
            reply.set_resizable(reply.found() && found->second.resizable);
            if (reply.found() && found->second.portable) {
                *reply.mutable_portable_configuration() = SomeConfiguration();
            } else {
                // The reply carries either a configuration or this flag. Unknown buffers get the
                // flag as well.
                reply.set_not_portable(true);
            }
            MessageUtils::Send(server, reply, 5000);
        } else if (type == "qv.hvx.CreateServerSharedMemory") {
            hvx::CreateServerSharedMemory create;
            Decode(request, create);
            // A second creation is refused and the entry left alone. CreatesThroughTheHub relies
            // on this to make the accessor fall back to looking the buffer up.
            if (m_buffers.count(create.name()) != 0) {
                SendError(server, "Shared memory " + create.name() + " exists already");
                return;
            }
            // New buffers start as not portable; a configuration arrives in a separate request,
            // which the tests count.
            const HubBuffer& buffer = MakeBuffer(create.name(), create.size(), create.resizable(), false);
            hvx::CreateServerSharedMemory::Reply reply;
            reply.set_memory_name(buffer.memoryName);
            reply.set_generation_name(buffer.generationName);
            reply.set_mutex_name(buffer.mutexName);
            reply.set_size(buffer.size);
            reply.set_resizable(buffer.resizable);
            MessageUtils::Send(server, reply, 5000);
        } else if (type == "qv.hvx.ResizeServerSharedMemory") {
            hvx::ResizeServerSharedMemory resize;
            Decode(request, resize);
            auto found = m_buffers.find(resize.name());
            // Unknown and fixed buffers are refused alike, so a client has to create a missing
            // buffer itself before it can resize it.
            if (found == m_buffers.end() || !found->second.resizable) {
                SendError(server, "cannot resize " + resize.name());
                return;
            }
            // Resizing means new memory, a new mutex and a counter back at 0; the old contents are
            // not copied. The portable flag is passed by value, so it is read before the entry is
            // overwritten.
            const HubBuffer& buffer = MakeBuffer(resize.name(), resize.size(), true, found->second.portable);
            hvx::ResizeServerSharedMemory::Reply reply;
            reply.set_memory_name(buffer.memoryName);
            reply.set_generation_name(buffer.generationName);
            reply.set_mutex_name(buffer.mutexName);
            reply.set_size(buffer.size);
            MessageUtils::Send(server, reply, 5000);
        } else if (type == "qv.hvx.SetPortableSharedMemoryConfiguration") {
            hvx::SetPortableSharedMemoryConfiguration set;
            Decode(request, set);
            // Just the flag is recorded. The configuration sent with the request is decoded but
            // not stored, and a later fetch returns SomeConfiguration() whatever was sent.
            m_buffers[set.name()].portable = true;
            MessageUtils::Send(server, hvx::SetPortableSharedMemoryConfiguration::Reply(), 5000);
        } else if (type == "qv.hvx.ClearPortableSharedMemoryConfiguration") {
            hvx::ClearPortableSharedMemoryConfiguration clear;
            Decode(request, clear);
            m_buffers[clear.name()].portable = false;
            MessageUtils::Send(server, hvx::ClearPortableSharedMemoryConfiguration::Reply(), 5000);
        } else if (type == "qv.hvx.GetPortableSharedMemoryConfiguration") {
            hvx::GetPortableSharedMemoryConfiguration get;
            Decode(request, get);
            if (m_buffers[get.name()].portable) {
                hvx::GetPortableSharedMemoryConfiguration::Reply reply;
                *reply.mutable_configuration() = SomeConfiguration();
                MessageUtils::Send(server, reply, 5000);
            } else {
                // A buffer without a configuration is answered with a separate message type, not
                // with an empty configuration.
                MessageUtils::Send(server, hvx::GetPortableSharedMemoryConfiguration::NotPortable(), 5000);
            }
        } else {
            // An unplanned request shows up as an error at the client, so a new kind of request
            // needs its own branch here.
            SendError(server, "unexpected " + type);
        }
    }

    AMessagePipeProvider* m_provider;
    std::mutex m_mutex;
    std::map<std::string, HubBuffer> m_buffers;
    std::map<std::string, int> m_counts;
    // The flag is atomic because the destructor sets it on one thread while Serve() reads it on
    // another without holding m_mutex.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// A producer channel that records what it is asked to publish.
class RecordingProducer : public ISharedBufferProducer {
public:
    struct Write {
        uint64_t generation;
        uint64_t offset;
        uint64_t size;
        uint64_t bufferSize;
    };
    explicit RecordingProducer(SharedMemoryAccessor* accessor) : m_accessor(accessor) {}
    const std::string& GetChannelName() const override { return m_channelName; }
    // The requested size is ignored and the accessor given at construction returned. That may be
    // null, which the scoped-lock test uses to reach the case without memory.
    SharedMemoryAccessor* GetAccessorWithSizeCheck(uint64_t) override { return m_accessor; }
    void PublishSharedBufferData(const bd::BufferDescriptor& descriptor, uint64_t generation, uint64_t offset,
                                 uint64_t size) override {
        // The descriptor's buffer size is stored beside the range, so a test can check that the
        // descriptor came through unchanged.
        writes.push_back(Write{generation, offset, size, descriptor.buffersize()});
    }
    std::vector<Write> writes;

private:
    SharedMemoryAccessor* m_accessor;
    // This name turns up in the log line expected when a scoped lock finds no accessor.
    std::string m_channelName = "Frames";
};

// Another thread takes the mutex within the time-out.
bool MutexIsFree(const std::string& mutexName) {
    return std::async(std::launch::async, [mutexName] {
               SharedMutex mutex(mutexName);
               if (!mutex.Open() || !mutex.Lock(2000)) {
                   return false;
               }
               mutex.Unlock();
               return true;
           }).get();
}

// Holds the mutex on a thread of its own until released.
class MutexHolder {
public:
    // The constructor returns after the thread has reported its attempt, so a test can count on
    // the mutex being taken from the next statement on.
    explicit MutexHolder(const std::string& mutexName) {
        std::promise<bool> locked;
        std::future<bool> isLocked = locked.get_future();
        // The release future is taken from m_release, which is initialized before the constructor
        // body runs. Locking and unlocking both happen inside this lambda, so the thread that
        // takes the mutex is the one that gives it back.
        m_thread = std::thread([mutexName, locked = std::move(locked), release = m_release.get_future()]() mutable {
            SharedMutex mutex(mutexName);
            bool held = mutex.Open() && mutex.Lock(2000);
            // The outcome is reported even when the lock failed; otherwise the constructor would
            // hang on its future.
            locked.set_value(held);
            release.wait();
            if (held) {
                mutex.Unlock();
            }
        });
        EXPECT_TRUE(isLocked.get());
    }
    ~MutexHolder() {
        // Releasing must come before the join, because the thread sits in release.wait() until
        // this value is set.
        m_release.set_value();
        m_thread.join();
    }

private:
    std::promise<void> m_release;
    std::thread m_thread;
};

class SharedMemoryAccessorTest : public ::testing::Test {
protected:
    // The order matters: the context supplies the pipe provider, the fake hub's constructor waits
    // until its server pipe exists, and the client pipe is made last. UniqueName gives each test
    // its own hub address.
    void SetUp() override {
        // A concrete hub address, so that the server registry can be asked.
        m_hubAddress = MessageAddress(MessageAddress::LOOPBACK, UniqueName("hub"), "");
        m_context = ZMQMessageManager::Instance().GetMessageContext(m_hubAddress);
        ASSERT_NE(m_context, nullptr);
        m_provider = m_context->GetPipeProvider();
        const MessageAddress requests(MessageAddress::LOOPBACK, m_hubAddress.address, "requests");
        m_hub = std::make_unique<FakeHub>(m_provider, requests);
        m_pipe = m_provider->GetRequestReplyClient(requests, UniqueName("client"));
        ASSERT_NE(m_pipe, nullptr);
    }
    void TearDown() override {
        // The client pipe goes before the hub and its server thread. Accessors that use m_pipe are
        // locals of the test bodies, so they are already gone at this point.
        m_provider->DisposePipe(m_pipe);
        m_hub.reset();
    }

    // An accessor without a hub on the buffer's objects.
    static std::unique_ptr<SharedMemoryAccessor> Direct(const HubBuffer& buffer) {
        return std::make_unique<SharedMemoryAccessor>("direct", buffer.memoryName, buffer.size,
                                                      buffer.generationName, buffer.mutexName, buffer.resizable);
    }

    MessageAddress m_hubAddress;
    AMessageContext* m_context = nullptr;
    AMessagePipeProvider* m_provider = nullptr;
    std::unique_ptr<FakeHub> m_hub;
    AMessagePipeRequestReply* m_pipe = nullptr;
};

// One lookup supplies size, portability and names together, so asking for both of the first two
// leaves the request count at 1.
TEST_F(SharedMemoryAccessorTest, FindsAndOpensAKnownBuffer) {
    const HubBuffer& buffer = m_hub->Add("Frames", 1000, false, true);
    SharedMemoryAccessor accessor(m_pipe, "Frames", false);
    EXPECT_EQ(accessor.GetSize(), 1000u);
    EXPECT_TRUE(accessor.IsPortable());
    EXPECT_EQ(m_hub->Count("qv.hvx.FindServerSharedMemory"), 1);
    // Open: no further requests.
    EXPECT_TRUE(accessor.Exists());
    EXPECT_EQ(m_hub->Count("qv.hvx.FindServerSharedMemory"), 1);

    void* memory = accessor.Lock(SharedMemory::ReadWrite, 1000);
    ASSERT_NE(memory, nullptr);
    std::memcpy(memory, "frame", 5);
    EXPECT_EQ(accessor.Generation(), 0u);
    // While the write lock is held, Generation() is still the old value and NextGeneration() the
    // one the unlock will store: 0 and 1 here.
    EXPECT_EQ(accessor.NextGeneration(), 1u);
    // The write is accepted, as the counter shows, although the call returns false. The tests
    // expect the same result from refused unlocks, so the return value does not tell the two
    // apart.
    EXPECT_FALSE(accessor.Unlock(nullptr, bd::BufferDescriptor(), 0, 5));
    EXPECT_EQ(buffer.GetGeneration(), 1u);

    // A name the hub does not know gives an accessor that can still be queried: it reports absent,
    // size 0 and a null lock instead of failing outright.
    SharedMemoryAccessor unknown(m_pipe, "Nobody", false);
    EXPECT_FALSE(unknown.Exists());
    EXPECT_EQ(unknown.GetSize(), 0u);
    EXPECT_EQ(unknown.Lock(SharedMemory::Read, 0), nullptr);
}

TEST_F(SharedMemoryAccessorTest, CreatesThroughTheHub) {
    const hvx::PortableSharedMemoryConfiguration configuration = SomeConfiguration();
    SharedMemoryAccessor fresh(m_pipe, "New", false);
    // Creating with a configuration takes two requests, one for the buffer and one for the
    // configuration, and the second is counted below.
    ASSERT_TRUE(fresh.Create(2048, &configuration));
    EXPECT_TRUE(fresh.IsPortable());
    EXPECT_EQ(fresh.GetSize(), 2048u);
    EXPECT_EQ(m_hub->Count("qv.hvx.SetPortableSharedMemoryConfiguration"), 1);
    hvx::PortableSharedMemoryConfiguration fetched;
    EXPECT_TRUE(fresh.GetConfiguration(fetched));
    EXPECT_EQ(fetched.parameter(), 3u);

    // A buffer the hub has already: opened as it is, then made not portable.
    SharedMemoryAccessor again(m_pipe, "New", false);
    LogCapture log;
    // The hub answers this second creation with an error, yet Create() succeeds by finding the
    // existing buffer. The requested 4096 has no effect and the size stays 2048.
    EXPECT_TRUE(again.Create(4096, nullptr));
    EXPECT_EQ(again.GetSize(), 2048u);
    EXPECT_FALSE(again.IsPortable());
    EXPECT_EQ(m_hub->Count("qv.hvx.CreateServerSharedMemory"), 2);
    // The total is 1 although two accessors were created, so the first Create() needed no lookup
    // and the second needed one after its refusal.
    EXPECT_EQ(m_hub->Count("qv.hvx.FindServerSharedMemory"), 1);
    // A null configuration is an instruction, not an omission: it takes portability away from a
    // buffer that had it.
    EXPECT_EQ(m_hub->Count("qv.hvx.ClearPortableSharedMemoryConfiguration"), 1);
    EXPECT_FALSE(again.GetConfiguration(fetched));
    // fetched still held parameter 3 from the first accessor. The failed call has to clear it, so
    // no stale configuration is left for the caller.
    EXPECT_FALSE(fetched.has_parameter());
}

TEST_F(SharedMemoryAccessorTest, ResizesThroughTheHub) {
    // Unknown to the hub: created instead, not portable.
    SharedMemoryAccessor growing(m_pipe, "Mesh", true);
    {
        LogCapture log(kLogInfo);
        // The hub has no Mesh yet, so the request that goes out is a creation; the resize count
        // below stays at 0.
        ASSERT_TRUE(growing.Resize(1000));
        EXPECT_EQ(log.Count("Shared memory Mesh did not exist, so Resize() will call Create() instead"), 1);
    }
    EXPECT_EQ(m_hub->Count("qv.hvx.ResizeServerSharedMemory"), 0);
    EXPECT_EQ(m_hub->Count("qv.hvx.CreateServerSharedMemory"), 1);
    EXPECT_FALSE(growing.IsPortable());
    EXPECT_EQ(growing.GetSize(), 1000u);

    // Known: reopened under the names and size the hub reports.
    ASSERT_TRUE(growing.Resize(100000));
    EXPECT_EQ(growing.GetSize(), 100000u);
    void* memory = growing.Lock(SharedMemory::Write, 1000);
    ASSERT_NE(memory, nullptr);
    // Index 99999 is the last byte of the new size. Writing it shows that the lock maps the
    // resized memory and not the earlier 1000 bytes.
    static_cast<char*>(memory)[99999] = 'x';
    EXPECT_FALSE(growing.Unlock(nullptr, bd::BufferDescriptor(), 0, kToEnd));
    // Find() fetches the current entry, whose objects date from the resize. Their counter began at
    // 0, so this single write makes it 1.
    EXPECT_EQ(m_hub->Find("Mesh")->GetGeneration(), 1u);

    // Fixed: refused without asking.
    m_hub->Add("Fixed", 100, false, false);
    SharedMemoryAccessor fixed(m_pipe, "Fixed", false);
    LogCapture log;
    EXPECT_FALSE(fixed.Resize(200));
    EXPECT_EQ(log.Count("Shared memory buffer Fixed is not resizable"), 1);
    // The 1 is the earlier successful resize of Mesh; the refused call for Fixed adds nothing.
    EXPECT_EQ(m_hub->Count("qv.hvx.ResizeServerSharedMemory"), 1);
    // The single lookup belongs to the first Resize() of Mesh. Refusing Fixed therefore rests on
    // the resizable flag given to the constructor, not on the hub's answer.
    EXPECT_EQ(m_hub->Count("qv.hvx.FindServerSharedMemory"), 1);
}

// Three cases are covered: a generation still to come, one already passed, and a buffer that is
// not portable, where the wanted generation plays no part.
TEST_F(SharedMemoryAccessorTest, WaitsForTheGeneration) {
    const HubBuffer& buffer = m_hub->Add("Frames", 64, false, true);
    SharedMemoryAccessor reader(m_pipe, "Frames", false);
    ASSERT_TRUE(reader.Exists());

    // Counter at 3, reader wants 5: two writes on another thread get it there.
    buffer.SetGeneration(3);
    // The writer has its own accessor on the same objects, as a separate client would. Each unlock
    // with a range raises the counter by one, so "four" makes it 4 and "five" makes it 5.
    std::thread writer([&buffer] {
        auto accessor = Direct(buffer);
        for (const char* text : {"four", "five"}) {
            void* memory = accessor->Lock(SharedMemory::ReadWrite, 5000);
            ASSERT_NE(memory, nullptr);
            // Five bytes include the terminating zero, which the string comparison in the reader
            // needs.
            std::memcpy(memory, text, 5);
            accessor->Unlock(nullptr, bd::BufferDescriptor(), 0, 5);
        }
    });
    uint64_t generation = 0;
    bool timedOut = true;
    // The reader has to let go of the mutex between its looks at the counter, or the writer could
    // not take it to raise 3 to 5. The call returns with the lock held, so the text cannot change
    // before the unlock.
    const void* memory = reader.Lock(SharedMemory::Read, 5, generation, 10000, &timedOut);
    ASSERT_NE(memory, nullptr);
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(generation, 5u);
    EXPECT_STREQ(static_cast<const char*>(memory), "five");
    EXPECT_FALSE(reader.Unlock());
    writer.join();

    // A counter past the wanted generation is granted at once.
    buffer.SetGeneration(7);
    {
        LogCapture log(kLogVerbose);
        // A time-out of 0 is enough because 7 already satisfies a wish for 5. The generation
        // argument reports the 7 actually found, and the skipped step is logged.
        ASSERT_NE(reader.Lock(SharedMemory::Read, 5, generation, 0, &timedOut), nullptr);
        EXPECT_EQ(generation, 7u);
        EXPECT_EQ(log.Count("... generation 5 skipped to 7"), 1);
        reader.Unlock();
    }

    // Not portable: no wait at all.
    const HubBuffer& plain = m_hub->Add("Plain", 64, false, false);
    SharedMemoryAccessor plainReader(m_pipe, "Plain", false);
    // Generation 5 is requested while the counter is at 0, and the lock is still granted at once.
    // A caller has to look at the returned generation to know what it got.
    ASSERT_NE(plainReader.Lock(SharedMemory::Read, 5, generation, 0, &timedOut), nullptr);
    EXPECT_EQ(generation, 0u);
    EXPECT_EQ(plain.GetGeneration(), 0u);
    plainReader.Unlock();
}

TEST_F(SharedMemoryAccessorTest, GenerationWaitEndsAtItsTimeOut) {
    const HubBuffer& buffer = m_hub->Add("Frames", 64, false, true);
    SharedMemoryAccessor reader(m_pipe, "Frames", false);
    LogCapture log;
    // 99 and false are values the call must overwrite; they make it visible that both outputs are
    // set even when the lock fails.
    uint64_t generation = 99;
    bool timedOut = false;
    // No writer.
    EXPECT_EQ(reader.Lock(SharedMemory::Read, 1, generation, 200, &timedOut), nullptr);
    EXPECT_TRUE(timedOut);
    EXPECT_EQ(generation, 0u);
    EXPECT_FALSE(reader.IsLocked());
    EXPECT_EQ(log.Count("timed out waiting to see generation 1 at 200"), 1);
    // Giving up must not leave the mutex taken. The probe from another thread would fail if the
    // reader still held it.
    EXPECT_TRUE(MutexIsFree(buffer.mutexName));

    // A holder that never lets go bounds the wait just the same.
    MutexHolder holder(buffer.mutexName);
    timedOut = false;
    // The limit covers getting the mutex as well as waiting for the counter. Here the holder keeps
    // the reader from looking at the counter at all.
    EXPECT_EQ(reader.Lock(SharedMemory::Read, 1, generation, 200, &timedOut), nullptr);
    EXPECT_TRUE(timedOut);
    EXPECT_FALSE(reader.IsLocked());
}

TEST_F(SharedMemoryAccessorTest, LockThatTimesOutGivesNoMemory) {
    const HubBuffer& buffer = m_hub->Add("Frames", 64, false, false);
    SharedMemoryAccessor accessor(m_pipe, "Frames", false);
    // Opening the buffer first takes the hub request out of the picture, so the time-outs below
    // concern the mutex alone.
    ASSERT_TRUE(accessor.Exists());
    MutexHolder holder(buffer.mutexName);
    // Both access modes go through both overloads. In the second, the wanted generation 0 is
    // already met, which leaves the mutex as the thing that times out.
    for (SharedMemory::Access access : {SharedMemory::Read, SharedMemory::ReadWrite}) {
        bool timedOut = false;
        EXPECT_EQ(accessor.Lock(access, 100, &timedOut), nullptr);
        EXPECT_TRUE(timedOut);
        EXPECT_FALSE(accessor.IsLocked());
        uint64_t generation = 0;
        EXPECT_EQ(accessor.Lock(access, 0, generation, 100, &timedOut), nullptr);
        EXPECT_TRUE(timedOut);
    }
    LogCapture log;
    // After a failed lock there is nothing to unlock, and the call says so in the log. This
    // message carries the name of the memory object, while the one from Generation() carries the
    // name given to the accessor.
    EXPECT_FALSE(accessor.Unlock());
    EXPECT_EQ(log.Count("SharedMemoryAccessor was not Lock'ed for " + buffer.memoryName), 1);
    EXPECT_EQ(accessor.Generation(), 0u);
    EXPECT_EQ(log.Count("Shared memory 'Frames' is not Lock()'ed"), 1);
}

// A range is valid when the offset is at most 1000 and the size fits in what remains. The table
// tests both edges, kToEnd, and values whose sum overflows.
TEST_F(SharedMemoryAccessorTest, WriterUnlockChecksTheRange) {
    const HubBuffer& buffer = m_hub->Add("Frames", 1000, false, false);
    auto accessor = Direct(buffer);
    RecordingProducer producer(accessor.get());
    struct Case {
        uint64_t offset;
        uint64_t size;
        bool accepted;
        uint64_t announcedSize;
    };
    // Offset 1000 leaves 0 bytes and is accepted, as an empty range. Offset 900 leaves 100, so 200
    // is refused. For offset 16 the size must be compared with the remaining 984, because the
    // wrapped sum would look small enough.
    const Case cases[] = {
        {100, kToEnd, true, 900},
        {0, 1000, true, 1000},
        {1000, 0, true, 0},
        {1000, kToEnd, true, 0},
        {900, 200, false, 0},
        {1001, kToEnd, false, 0},
        {1001, 0, false, 0},
        // offset + size wraps past 64 bits to a small number.
        {16, kToEnd - 8, false, 0},
        {kToEnd, 2, false, 0},
    };
    bd::BufferDescriptor descriptor;
    descriptor.set_buffersize(1000);
    uint64_t generation = 0;
    for (const Case& c : cases) {
        ASSERT_NE(accessor->Lock(SharedMemory::ReadWrite, 1000), nullptr);
        LogCapture log;
        const size_t before = producer.writes.size();
        EXPECT_FALSE(accessor->Unlock(&producer, descriptor, c.offset, c.size));
        // A refused range leaves the lock in place, so the caller still has to end it. A caller
        // that ignored this would go on blocking other users of the buffer.
        EXPECT_EQ(accessor->IsLocked(), !c.accepted) << c.offset << " " << c.size;
        if (c.accepted) {
            ++generation;
            ASSERT_EQ(producer.writes.size(), before + 1);
            EXPECT_EQ(producer.writes.back().generation, generation);
            EXPECT_EQ(producer.writes.back().offset, c.offset);
            // The producer receives the resolved size and not kToEnd: offset 100 is announced with
            // 900 bytes.
            EXPECT_EQ(producer.writes.back().size, c.announcedSize);
            EXPECT_EQ(producer.writes.back().bufferSize, 1000u);
        } else {
            EXPECT_EQ(producer.writes.size(), before);
            EXPECT_EQ(log.Count("Invalid offset or size used in Unlock() call"), 1);
            // The plain Unlock() ends the lock without counting as a write. It is needed here so
            // that the next row starts unlocked.
            EXPECT_FALSE(accessor->Unlock());
        }
        // The counter follows accepted rows alone. After the whole table it stands at 4.
        EXPECT_EQ(buffer.GetGeneration(), generation);
    }

    // A read lock cannot end a write.
    ASSERT_NE(accessor->Lock(SharedMemory::Read, 1000), nullptr);
    LogCapture log;
    EXPECT_FALSE(accessor->Unlock(&producer, descriptor, 0, 10));
    EXPECT_EQ(log.Count("Used inappropriate Unlock() call for memory opened in read-only mode"), 1);
    EXPECT_TRUE(accessor->IsLocked());
    // Under a read lock there is no next generation to announce, so the result is 0 and not the
    // counter plus one.
    EXPECT_EQ(accessor->NextGeneration(), 0u);
    EXPECT_FALSE(accessor->Unlock());
    EXPECT_EQ(buffer.GetGeneration(), generation);
}

// The scoped locks do their work in their destructors, so each inner block marks where the unlock
// happens and the checks come after its closing brace.
TEST_F(SharedMemoryAccessorTest, ScopedLocksWriteAndRead) {
    const HubBuffer& buffer = m_hub->Add("Frames", 1000, false, true);
    auto writerAccessor = Direct(buffer);
    RecordingProducer producer(writerAccessor.get());
    bd::BufferDescriptor descriptor;
    descriptor.set_buffersize(1000);
    {
        MonitoredSharedMemoryLock lock(&producer, descriptor, 1000);
        ASSERT_NE(lock.GetMemory(), nullptr);
        std::memcpy(lock.GetMemory(), "scoped", 7);
        // The lock was taken for 1000 bytes, but 7 were written, "scoped" and its terminating
        // zero. SetSize narrows what is announced to those.
        lock.SetSize(7);
        // Without this call the destructor unlocks but publishes nothing, as the next block shows.
        lock.SetModified(true);
    }
    ASSERT_EQ(producer.writes.size(), 1u);
    EXPECT_EQ(producer.writes[0].generation, 1u);
    EXPECT_EQ(producer.writes[0].size, 7u);
    EXPECT_TRUE(MutexIsFree(buffer.mutexName));

    // Not modified: unlocked without a write.
    { MonitoredSharedMemoryLock lock(&producer, descriptor, 1000); }
    // A range the accessor refuses: nothing published, and still unlocked.
    {
        LogCapture log;
        MonitoredSharedMemoryLock lock(&producer, descriptor, 1000);
        // Offset 2000 lies beyond the 1000 bytes, so the destructor's write is refused. It must
        // then unlock plainly, since a refused range would otherwise leave the lock held.
        lock.SetOffset(2000);
        lock.SetModified(true);
    }
    EXPECT_EQ(producer.writes.size(), 1u);
    EXPECT_FALSE(writerAccessor->IsLocked());
    EXPECT_TRUE(MutexIsFree(buffer.mutexName));

    SharedMemoryAccessor reader(m_pipe, "Frames", false);
    uint64_t generation = 0;
    {
        // The counter is at 1 from the one published write, so the wait is met at once. If an
        // unmodified or refused lock had raised it, the generation below would be higher.
        SharedMemoryReadLock lock(&reader, 1, generation, 1000);
        ASSERT_NE(lock.GetMemory(), nullptr);
        EXPECT_STREQ(static_cast<const char*>(lock.GetMemory()), "scoped");
        EXPECT_EQ(generation, 1u);
    }
    EXPECT_FALSE(reader.IsLocked());
    EXPECT_TRUE(MutexIsFree(buffer.mutexName));

    // Without an accessor there is nothing to lock.
    RecordingProducer empty(nullptr);
    LogCapture log;
    MonitoredSharedMemoryLock lock(&empty, descriptor, 1000);
    EXPECT_EQ(lock.GetMemory(), nullptr);
    EXPECT_EQ(log.Count("Did not lock memory for Frames"), 1);
    SharedMemoryReadLock none(nullptr, 1, generation, 1000);
    EXPECT_EQ(none.GetMemory(), nullptr);
}

TEST_F(SharedMemoryAccessorTest, AnnouncesWritesToPortableBuffers) {
    // The hub's registry entry names where write announcements go.
    const MessageAddress events(MessageAddress::LOOPBACK, UniqueName("memoryevents"), "");
    ServerDescriptor server;
    server.name = UniqueName("hub");
    server.address = m_hubAddress;
    server.pid = static_cast<uint32_t>(getpid());
    server.heartbeatAddress = MessageAddress(MessageAddress::LOOPBACK, UniqueName("heartbeat"), "");
    server.memoryEventAddress = events;
    // The entry is registered before the writer accessor is created, so the address for
    // announcements can be looked up from the hub address as soon as a write happens.
    ASSERT_TRUE(ServerRegistry::Get().RegisterServer(server, 5000));
    AMessagePipeEventListener* listener = m_provider->GetEventListener(events, "", false);
    ASSERT_NE(listener, nullptr);
    ASSERT_TRUE(listener->Subscribe("qv.hvx.SharedMemoryModifiedEvent"));

    const HubBuffer& buffer = m_hub->Add("Frames", 1000, false, true);
    SharedMemoryAccessor writer(m_pipe, "Frames", false);
    ASSERT_TRUE(writer.Exists());
    hvx::SharedMemoryModifiedEvent event;
    // Announcements sent before the subscription arrives are lost.
    ASSERT_TRUE(test::RetryUntilDelivered(
        [&] {
            // The lambda returns void, as ASSERT_NE requires. A failure leaves the lambda, not the
            // test body.
            ASSERT_NE(writer.Lock(SharedMemory::ReadWrite, 1000), nullptr);
            writer.Unlock(nullptr, bd::BufferDescriptor(), 0, 10);
        },
        [&] { return MessageUtils::Receive(listener, event, 10); }));
    EXPECT_EQ(event.name(), "Frames");
    // Drop any announcement of the retries that arrived late.
    while (MessageUtils::Receive(listener, event, 100)) {
    }

    ASSERT_NE(writer.Lock(SharedMemory::ReadWrite, 1000), nullptr);
    writer.Unlock(nullptr, bd::BufferDescriptor(), 100, kToEnd);
    ASSERT_TRUE(MessageUtils::Receive(listener, event, 5000));
    // The number of retries is not fixed, so the event is compared with the hub's counter and not
    // with a constant.
    EXPECT_EQ(event.generation(), buffer.GetGeneration());
    EXPECT_EQ(event.offset(), 100u);
    // kToEnd is resolved before sending: 1000 bytes less the offset 100 gives 900.
    EXPECT_EQ(event.size(), 900u);
    // The registry is reached through a global accessor, so the entry is taken out again and does
    // not remain after this test.
    EXPECT_TRUE(ServerRegistry::Get().RemoveServer(server, 5000));
    m_provider->DisposePipe(listener);
}

// The writer in another process.
class SharedMemoryProcessTest : public SharedMemoryAccessorTest {
protected:
    // The helper program reads its arguments by position: mode, memory name, size, generation
    // name, mutex name and a last argument. That last one is the text to write in "write" mode and
    // the path of a marker file in "hold" mode.
    static std::vector<std::string> WriterArgs(const std::string& mode, const HubBuffer& buffer,
                                               const std::string& argument) {
        return {QV_SHAREDMEMORYWRITER, mode, buffer.memoryName, std::to_string(buffer.size), buffer.generationName,
                buffer.mutexName, argument};
    }
};

TEST_F(SharedMemoryProcessTest, ReaderSeesWhatAnotherProcessWrote) {
    const HubBuffer& buffer = m_hub->Add("Frames", 4096, false, true);
    SharedMemoryAccessor reader(m_pipe, "Frames", false);
    ASSERT_TRUE(reader.Exists());

    // The child starts after the reader has opened the buffer. Whichever of the two reaches the
    // mutex first, the reader waits until the counter is 1.
    Process child = ProcessFactory(WriterArgs("write", buffer, "from the other side")).Spawn();
    uint64_t generation = 0;
    bool timedOut = false;
    const void* memory = reader.Lock(SharedMemory::Read, 1, generation, 20000, &timedOut);
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(generation, 1u);
    EXPECT_STREQ(static_cast<const char*>(memory), "from the other side");
    // The reader lets go of the mutex before waiting for the child, so the child cannot be held up
    // by a lock this test still has.
    reader.Unlock();
    ProcessResult result = child.Wait(20000);
    // The kind is checked before the code, which separates a normal exit from an end by signal.
    EXPECT_EQ(result.kind, ProcessResult::Exited);
    EXPECT_EQ(result.code, 0);
}

TEST_F(SharedMemoryProcessTest, WriterKilledWhileHoldingTheLockDoesNotBlockTheReader) {
    const HubBuffer& buffer = m_hub->Add("Frames", 4096, false, true);
    // The child signals through a file because it cannot raise the counter: it is killed in the
    // middle of its write.
    const std::string marker = std::string(std::getenv("HOME")) + "/" + UniqueName("held");
    Process child = ProcessFactory(WriterArgs("hold", buffer, marker)).Spawn();
    // The wait is bounded at 4000 steps of 5 ms, about 20 seconds, and the ASSERT after it reports
    // a child that did not get as far as the lock.
    for (int i = 0; i < 4000 && !FileExists(marker); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(FileExists(marker));
    // The writer holds the lock: a bounded wait gives up.
    SharedMemoryAccessor reader(m_pipe, "Frames", false);
    bool timedOut = false;
    // This first attempt shows that the child really holds the mutex; without it, the success
    // after the kill would prove nothing.
    EXPECT_EQ(reader.Lock(SharedMemory::Read, 100, &timedOut), nullptr);
    EXPECT_TRUE(timedOut);

    child.Kill();
    LogCapture log;
    // The dead process did not unlock, so the lock is granted because the mutex is recognized as
    // abandoned. That is logged but is not a time-out.
    const void* memory = reader.Lock(SharedMemory::Read, 5000, &timedOut);
    ASSERT_NE(memory, nullptr);
    EXPECT_FALSE(timedOut);
    // The bytes written before the kill are visible to the next holder. Recovering the mutex does
    // not undo them, so contents may be incomplete after an abandoned lock.
    EXPECT_EQ(std::memcmp(memory, "held", 4), 0);
    EXPECT_EQ(log.Count("was abandoned by its holder"), 1);
    reader.Unlock();

    // The generation the dead writer never raised is not waited for past the
    // time-out.
    uint64_t generation = 0;
    // Recovering the lock does not advance the counter, so a wish for generation 1 still runs into
    // its time-out of 150.
    EXPECT_EQ(reader.Lock(SharedMemory::Read, 1, generation, 150, &timedOut), nullptr);
    EXPECT_TRUE(timedOut);
    // The recovered mutex works normally again: after the reader's time-out, another thread can
    // take and release it.
    EXPECT_TRUE(MutexIsFree(buffer.mutexName));
}

}  // namespace
}  // namespace qv
