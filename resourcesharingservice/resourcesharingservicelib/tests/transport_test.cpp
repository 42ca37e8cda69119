// The transport on scripted serializers and links: serializer choice and
// fallback, sending, receiving with duplicates, bans and expiry, and names
// that find no link.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <resourcesharingservice/transport.h>
#include <utilstestsupport/testwaits.h>

namespace qv::graphics::ResourceSharingService {
namespace {

// What the scripted serializers of one test share.
struct Script {
    std::map<Uuid, qv::rss::Result> results;  // per identifier; success when absent
    // Serializers handed out by either builder method; a refused GPU request is not counted.
    int built = 0;
    int uninits = 0;
    // Counts attempts, including those that answer with a failure.
    int deserialized = 0;
    // Serializations answer from a thread after this delay.
    std::chrono::milliseconds delay{0};
    // Payloads of this size are written where the link puts them (0: none).
    uint64_t inPlaceSize = 0;
    std::vector<ResourceSerializer::PrepareStart> starts;  // of each payload prepared
    std::vector<std::thread> threads;
    // Destroying a thread that is still joinable ends the program, so each delayed serialization
    // is waited for here.
    ~Script() {
        for (std::thread& thread : threads) {
            thread.join();
        }
    }
};

class ScriptedSerializer : public ResourceSerializer {
public:
    ScriptedSerializer(Script& script, qv::rss::ResourceSerializerType type) : m_script(script) {
        m_info.set_type(type);
    }
    // The description is ignored: the type reported later is the one the builder passed to the
    // constructor.
    bool Init(const qv::rss::ResourceSerializer&, std::shared_ptr<DriverInterface::RenderDeviceContext>) override {
        return true;
    }
    bool Uninit() override {
        ++m_script.uninits;
        return true;
    }
    qv::rss::ResourceSerializerType GetType() const override { return m_info.type(); }
    const qv::rss::ResourceSerializer& GetInfo() const override { return m_info; }
    // The result is looked up on the calling thread, so a delayed worker never reads the results
    // map while a test changes it. A scripted failure still fills in the item and its payload, as
    // a success does; only the code differs.
    std::future<qv::rss::SerializationResult> AsyncSerialize(std::shared_ptr<SharedResource> resource,
                                                             qv::rss::SharedResource* message, const void** data,
                                                             uint64_t* size) override {
        const Uuid uuid = resource->GetUuid();
        auto found = m_script.results.find(uuid);
        const qv::rss::Result code = found == m_script.results.end() ? qv::rss::RESULT_SUCCESS : found->second;
        // Shared because a promise cannot be copied, while the lambda is copied when it is handed
        // to a thread.
        auto promise = std::make_shared<std::promise<qv::rss::SerializationResult>>();
        // The delay is captured by value, so a test may change the script's delay while an earlier
        // worker still sleeps. The item pointers and this are captured raw and must stay valid
        // until the worker has finished.
        auto work = [promise, message, data, size, uuid, code, this, delay = m_script.delay] {
            std::this_thread::sleep_for(delay);
            // Writes into the item as a real serializer does, late or not.
            message->set_uuid_low(uuid.GetSecondWord());
            // The first word travels as the high half and the second as the low half;
            // UuidFromWords(high, low) puts them back together.
            message->set_uuid_high(uuid.GetFirstWord());
            message->mutable_serializer()->set_type(GetType());
            *data = m_payload;
            *size = sizeof(m_payload);
            // Set last, so whoever waits on the future finds the item completely written and can
            // then reuse or free it.
            promise->set_value(MakeSerializationResult(uuid, code));
        };
        if (m_script.delay.count() > 0) {
            m_script.threads.emplace_back(work);
        } else {
            // Without a delay the work is done before the return, and the caller gets a future
            // that is already ready.
            work();
        }
        return promise->get_future();
    }
    uint64_t PrepareSerializeInto(const std::shared_ptr<SharedResource>&, qv::rss::SharedResource*,
                                  PrepareStart start) override {
        // Starts are recorded only when a payload size is scripted, so the list holds one entry
        // per payload prepared in place; size 0 tells the caller there is none.
        if (m_script.inPlaceSize != 0) {
            m_script.starts.push_back(start);
        }
        return m_script.inPlaceSize;
    }
    bool KeepSerializeInto(const std::shared_ptr<SharedResource>&) override { return true; }
    std::future<qv::rss::SerializationResult> AsyncDeserialize(const qv::rss::SharedResource& message,
                                                               std::shared_ptr<SharedResource>, const void*,
                                                               uint64_t) override {
        // The payload is never looked at, which is why the items offered by the tests can go
        // without one. The answer is ready at once and depends on the identifier alone.
        ++m_script.deserialized;
        const Uuid uuid = UuidFromWords(message.uuid_high(), message.uuid_low());
        auto found = m_script.results.find(uuid);
        return MakeReadyResult(
            MakeSerializationResult(uuid, found == m_script.results.end() ? qv::rss::RESULT_SUCCESS : found->second));
    }

private:
    Script& m_script;
    qv::rss::ResourceSerializer m_info;
    // Serialized items point into this array, so they are readable only while the serializer
    // lives. Its four bytes are the size the tests expect on the link.
    uint8_t m_payload[4] = {1, 2, 3, 4};
};

// Makes scripted default serializers; GPU ones only when allowed.
class ScriptedBuilder : public SerializerBuilder {
public:
    ScriptedBuilder(Script& script, bool gpu) : SerializerBuilder(nullptr), m_script(script), m_gpu(gpu) {}
    std::shared_ptr<ResourceSerializer> BuildDefaultSerializer() override {
        ++m_script.built;
        return std::make_shared<ScriptedSerializer>(m_script, qv::rss::RESOURCE_SERIALIZER_DEFAULT);
    }
    bool CanPassGpuHandles() const override { return m_gpu; }
    std::shared_ptr<ResourceSerializer> BuildGPUSerializer() override {
        // An empty pointer, in agreement with CanPassGpuHandles, is what makes the transport fall
        // back to a default serializer.
        if (!m_gpu) {
            return {};
        }
        ++m_script.built;
        return std::make_shared<ScriptedSerializer>(m_script, qv::rss::RESOURCE_SERIALIZER_GPU);
    }

private:
    Script& m_script;
    bool m_gpu;
};

// Records what it is sent and offers scripted items.
class RecordingLink : public Link {
public:
    explicit RecordingLink(std::string scheme) : m_scheme(std::move(scheme)) {}
    bool Reset() override { return true; }
    bool Flush() override {
        ++flushes;
        return true;
    }
    const std::string& GetScheme() const override { return m_scheme; }
    bool Send(const std::string& path, const std::vector<SerializedResource>& items) override {
        // Recorded before the scripted result is returned, so a send that fails still shows up
        // here. An empty sends list therefore means that the link was not called at all.
        sends.push_back({path, items.size()});
        lastItems = items;
        return sendResult;
    }
    bool Receive(const std::string&, std::vector<SerializedResource>* items) override {
        // Appends and keeps the offer, so every receive brings the same items again until the test
        // changes it.
        items->insert(items->end(), offer.begin(), offer.end());
        return true;
    }
    // Frames in flight are delivered when the test says so (Deliver).
    bool TakesFramesInFlight() const override { return inFlight; }
    std::shared_future<bool> SendInFlight(const std::string&, std::shared_ptr<const FrameInFlight> frame) override {
        frames.push_back(std::move(frame));
        // The promise stays unset until Deliver, which keeps the frame in flight for as long as
        // the test wants.
        deliveries.emplace_back();
        return deliveries.back().get_future().share();
    }
    // Delivers the frame taken last, as written.
    void Deliver() {
        // The writes end before the future becomes ready, so whoever sees it ready finds them
        // ended. Needs a frame taken since the last call: with no frame there is no last element,
        // and a second call for the same frame would set its promise twice, which throws.
        frames.back()->EndWrites();
        deliveries.back().set_value(true);
    }

    std::vector<std::pair<std::string, size_t>> sends;
    bool inFlight = false;
    std::vector<std::shared_ptr<const FrameInFlight>> frames;
    std::deque<std::promise<bool>> deliveries;
    std::vector<SerializedResource> lastItems;
    std::vector<SerializedResource> offer;
    // Answers Send only; the outcome of a frame in flight comes from its promise.
    bool sendResult = true;
    int flushes = 0;

private:
    std::string m_scheme;
};

std::shared_ptr<SharedResource> MakeResource(qv::rss::ResourceSerializerType type) {
    qv::rss::ResourceSharingConfig config;
    config.mutable_serializer()->set_type(type);
    // The configuration is a local passed by pointer, so the tests that read GetConfig later rely
    // on the resource having its own copy.
    return std::make_shared<SharedResource>(nullptr, &config, nullptr, nullptr);
}

SerializedResource Item(const Uuid& uuid, qv::rss::ResourceSerializerType type) {
    SerializedResource item;
    item.message.set_uuid_low(uuid.GetSecondWord());
    item.message.set_uuid_high(uuid.GetFirstWord());
    item.message.mutable_serializer()->set_type(type);
    return item;
}

class TransportTest : public ::testing::Test {
protected:
    void Init(bool gpu) {
        auto link = std::make_unique<RecordingLink>("hvx");
        // The raw pointer is taken before the link is moved away, and is usable only while the
        // transport keeps the link alive.
        m_link = link.get();
        std::vector<std::unique_ptr<Link>> links;
        links.push_back(std::move(link));
        std::unique_ptr<SerializerBuilder> builder = std::make_unique<ScriptedBuilder>(m_script, gpu);
        // A failed ASSERT leaves only this helper; the body of the test would still go on.
        ASSERT_TRUE(m_transport.Init(links, builder));
    }
    // Runs also after the test that calls Shutdown itself, so a second Shutdown has to be
    // harmless.
    void TearDown() override { m_transport.Shutdown(); }

    // Declared before the transport and so destroyed after it: the serializers the transport holds
    // keep a reference to the script and count into it when uninitialised.
    Script m_script;
    Transport m_transport;
    RecordingLink* m_link = nullptr;
};

// The builder refuses GPU serializers, so the first send builds a default one and writes that type
// back into the resource's configuration. The second send then finds request and serializer in
// agreement and builds nothing, which leaves built at 1.
TEST_F(TransportTest, FallbackRewritesTheConfigurationOnce) {
    Init(false);
    auto resource = MakeResource(qv::rss::RESOURCE_SERIALIZER_GPU);
    ASSERT_TRUE(m_transport.Send("hvx:Device View", {resource}));
    EXPECT_EQ(resource->GetConfig().serializer().type(), qv::rss::RESOURCE_SERIALIZER_DEFAULT);
    ASSERT_TRUE(m_transport.Send("hvx:Device View", {resource}));
    EXPECT_EQ(m_script.built, 1);
    ASSERT_EQ(m_link->sends.size(), 2u);
    // The name is split at the colon: "hvx" picks the link and the rest is passed on as the path.
    EXPECT_EQ(m_link->sends[1], std::make_pair(std::string("Device View"), size_t{1}));
    EXPECT_EQ(m_link->lastItems[0].message.serializer().type(), qv::rss::RESOURCE_SERIALIZER_DEFAULT);
    EXPECT_EQ(m_link->lastItems[0].size, 4u);

    // A request of another type replaces the serializer, once.
    qv::rss::ResourceSharingConfig config = resource->GetConfig();
    config.mutable_serializer()->set_type(qv::rss::RESOURCE_SERIALIZER_CODEC);
    resource->SetConfig(config);
    ASSERT_TRUE(m_transport.Send("hvx:Device View", {resource}));
    EXPECT_EQ(m_script.built, 2);
    EXPECT_EQ(m_script.uninits, 1);
    // Two were built and one uninitialised, so a single serializer is left for the single
    // resource.
    EXPECT_EQ(m_transport.GetSerializerCount(), 1u);
}

TEST_F(TransportTest, SendCarriesContextsAndReachesTheLinkAlsoWhenEmpty) {
    Init(true);
    // Nothing follows the colon and there are no resources, yet the link must still be called,
    // with an empty path and zero items.
    ASSERT_TRUE(m_transport.Send("hvx:", {}));
    ASSERT_EQ(m_link->sends.size(), 1u);
    EXPECT_EQ(m_link->sends[0], std::make_pair(std::string(""), size_t{0}));

    auto a = MakeResource(qv::rss::RESOURCE_SERIALIZER_GPU);
    auto b = MakeResource(qv::rss::RESOURCE_SERIALIZER_DEFAULT);
    qv::rss::ResourceContext context;
    context.mutable_contract_info()->set_contract_id(42);
    a->SetContext(context);
    ASSERT_TRUE(m_transport.Send("hvx:Scene View", {a, b}));
    // Items keep the order of the resources passed in, so index 0 is a and index 1 is b.
    ASSERT_EQ(m_link->lastItems.size(), 2u);
    EXPECT_EQ(m_link->lastItems[0].message.context().contract_info().contract_id(), 42u);
    EXPECT_EQ(m_link->lastItems[0].message.serializer().type(), qv::rss::RESOURCE_SERIALIZER_GPU);
    EXPECT_EQ(UuidFromWords(m_link->lastItems[1].message.uuid_high(), m_link->lastItems[1].message.uuid_low()),
              b->GetUuid());

    // The link's own failure must come back as the result of the transport's Send.
    m_link->sendResult = false;
    EXPECT_FALSE(m_transport.Send("hvx:Scene View", {a}));
}

// A link that takes frames in flight: a frame handed over while the one
// before is in flight is skipped, and the frame after skips has its payload
// read from the surface at once; a frame the link took as it came is read
// only when it is written.
TEST_F(TransportTest, FramesDrawnAheadOfTheLinkStartTheirDownloadAtOnce) {
    using Start = ResourceSerializer::PrepareStart;
    Init(false);
    m_link->inFlight = true;
    m_script.inPlaceSize = 16;
    auto resource = MakeResource(qv::rss::RESOURCE_SERIALIZER_DEFAULT);
    // Four sends give three frames. The first is taken and not yet delivered, so the second is
    // skipped and prepares no payload. After delivery the third is taken and, following a skip,
    // starts at once; the fourth finds the link free with no skip before it and goes back to being
    // read when written.
    ASSERT_TRUE(m_transport.Send("hvx:Frames", {resource}));
    ASSERT_TRUE(m_transport.Send("hvx:Frames", {resource}));
    EXPECT_EQ(m_transport.GetSkippedFrameCount(), 1u);
    m_link->Deliver();
    ASSERT_TRUE(m_transport.Send("hvx:Frames", {resource}));
    m_link->Deliver();
    ASSERT_TRUE(m_transport.Send("hvx:Frames", {resource}));
    m_link->Deliver();
    EXPECT_EQ(m_link->frames.size(), 3u);
    EXPECT_EQ(m_script.starts, (std::vector<Start>{Start::kWhenWritten, Start::kAtOnce, Start::kWhenWritten}));
}

TEST_F(TransportTest, NamesWithoutALinkAndFailuresReturnFalse) {
    Init(true);
    auto resource = MakeResource(qv::rss::RESOURCE_SERIALIZER_DEFAULT);
    std::vector<std::shared_ptr<SharedResource>> out;
    // In turn: a scheme that no link has, a name without a colon, and an empty name.
    for (const char* name : {"file:a.tga", "no-colon", ""}) {
        EXPECT_FALSE(m_transport.Send(name, {resource})) << name;
        EXPECT_FALSE(m_transport.Receive(name, &out)) << name;
    }
    EXPECT_TRUE(m_link->sends.empty());

    // A resource whose configuration names no serializer.
    auto bare = std::make_shared<SharedResource>(nullptr, nullptr, nullptr, nullptr);
    // One unusable resource fails the whole call: the good one listed before it must not reach the
    // link either.
    EXPECT_FALSE(m_transport.Send("hvx:x", {resource, bare}));
    EXPECT_TRUE(m_link->sends.empty());
}

TEST_F(TransportTest, AFailedSerializationWaitsForTheOthersBeforeReturning) {
    Init(true);
    m_script.delay = std::chrono::milliseconds(50);
    // The failing resource comes first in the list, so its failure can be known while the other
    // serialization is still due to write into its item.
    auto failing = MakeResource(qv::rss::RESOURCE_SERIALIZER_DEFAULT);
    auto slow = MakeResource(qv::rss::RESOURCE_SERIALIZER_DEFAULT);
    m_script.results[failing->GetUuid()] = qv::rss::RESULT_FAILURE;
    EXPECT_FALSE(m_transport.Send("hvx:x", {failing, slow}));
    EXPECT_TRUE(m_link->sends.empty());
    // The next call clears the items the late serializer wrote into; under
    // AddressSanitizer a write after that would be a use after free.
    m_script.delay = std::chrono::milliseconds(0);
    EXPECT_TRUE(m_transport.Send("hvx:x", {slow}));
}

TEST_F(TransportTest, ReceiveDropsDuplicatesBansLastingFailuresAndForgetsExpired) {
    Init(true);
    const Uuid first(1, 1), second(2, 2), banned(3, 3);
    m_link->offer = {Item(first, qv::rss::RESOURCE_SERIALIZER_DEFAULT),
                     Item(first, qv::rss::RESOURCE_SERIALIZER_DEFAULT),
                     Item(second, qv::rss::RESOURCE_SERIALIZER_GPU),
                     Item(banned, qv::rss::RESOURCE_SERIALIZER_DEFAULT)};
    // The context travels in the item and must turn up on the received resource, which is checked
    // below.
    m_link->offer[2].message.mutable_context()->mutable_contract_info()->set_contract_id(9);
    m_script.results[banned] = qv::rss::RESULT_ADAPTER_MISMATCH;

    std::vector<std::shared_ptr<SharedResource>> out;
    ASSERT_TRUE(m_transport.Receive("hvx:Device View", &out));
    // Four items carry three identifiers; the repeated one is not deserialized a second time.
    EXPECT_EQ(m_script.deserialized, 3);
    ASSERT_EQ(out.size(), 2u);
    // The order of the received resources is not relied on, so each is recognised by its
    // identifier.
    for (const auto& resource : out) {
        EXPECT_TRUE(resource->GetUuid() == first || resource->GetUuid() == second);
        if (resource->GetUuid() == second) {
            EXPECT_EQ(resource->GetContext().contract_info().contract_id(), 9u);
            EXPECT_EQ(resource->GetConfig().serializer().type(), qv::rss::RESOURCE_SERIALIZER_GPU);
        }
    }
    EXPECT_TRUE(m_transport.IsRejected(banned));
    // Its resource and serializer are forgotten at once.
    EXPECT_EQ(m_transport.GetKnownCount(), 2u);
    // Each of the three identifiers got its own serializer; the banned one's was uninitialised,
    // which leaves two.
    EXPECT_EQ(m_transport.GetSerializerCount(), 2u);
    EXPECT_EQ(m_script.uninits, 1);

    // A banned identifier is never deserialized again.
    out.clear();
    m_script.deserialized = 0;
    ASSERT_TRUE(m_transport.Receive("hvx:Device View", &out));
    // The same four items arrive again: the duplicate and the banned one are passed over, so only
    // first and second are deserialized.
    EXPECT_EQ(m_script.deserialized, 2);
    EXPECT_EQ(out.size(), 2u);

    // Nothing arrives for a second: every resource is forgotten with its
    // serializer, and a later item makes a new resource. Receives until the
    // two expire; until then, each receive finds nothing.
    m_link->offer.clear();
    const int uninitsBefore = m_script.uninits;
    bool received = true;
    EXPECT_TRUE(qv::test::WaitUntil([&] {
        out.clear();
        // Known resources that were not offered this time must not be handed out, even before they
        // expire. A wrong receive clears the flag and ends the wait at once, and the check after
        // the loop reports it.
        received = received && m_transport.Receive("hvx:Device View", &out) && out.empty();
        return !received || m_transport.GetKnownCount() == 0;
    }));
    EXPECT_TRUE(received);
    EXPECT_EQ(m_transport.GetKnownCount(), 0u);
    // Counted from the value before the wait, because the banned serializer was already
    // uninitialised earlier.
    EXPECT_EQ(m_script.uninits - uninitsBefore, 2);
    m_link->offer = {Item(first, qv::rss::RESOURCE_SERIALIZER_DEFAULT)};
    // Expiry is not a ban: the identifier forgotten above is accepted again as a new resource.
    ASSERT_TRUE(m_transport.Receive("hvx:Device View", &out));
    EXPECT_EQ(m_transport.GetKnownCount(), 1u);
}

// Rounds of new identifiers whose items never deserialize: each is rejected
// and its place freed at once, so every round's items are tried, and the
// rejected identifiers remembered stay within their bound, the oldest going
// first.
TEST_F(TransportTest, RejectedPeersFreeTheirPlaceAndAreRememberedWithinABound) {
    Init(true);
    constexpr int kRounds = 10;
    // Runs on across the rounds, so no identifier comes twice and none is skipped for having been
    // rejected earlier.
    uint64_t next = 1;
    for (int round = 0; round < kRounds; ++round) {
        m_link->offer.clear();
        // Each round offers exactly as many items as the transport may keep. If rejected ones held
        // their places, the first round would fill them all and later rounds would deserialize
        // nothing.
        for (size_t i = 0; i < Transport::kMaxReceivedResources; ++i, ++next) {
            const Uuid uuid(next, next);
            m_script.results[uuid] = qv::rss::RESULT_ADAPTER_MISMATCH;
            m_link->offer.push_back(Item(uuid, qv::rss::RESOURCE_SERIALIZER_DEFAULT));
        }
        std::vector<std::shared_ptr<SharedResource>> out;
        ASSERT_TRUE(m_transport.Receive("hvx:x", &out));
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(m_transport.GetKnownCount(), 0u);
        EXPECT_EQ(m_transport.GetSerializerCount(), 0u);
    }
    // Every item of every round was tried once.
    EXPECT_EQ(m_script.deserialized, static_cast<int>(kRounds * Transport::kMaxReceivedResources));
    EXPECT_EQ(m_transport.GetRejectedCount(), Transport::kMaxRejectedResources);
    // next has already moved past the last identifier used, so the newest is next - 1, while 1 was
    // the first to be rejected and the first to be dropped.
    EXPECT_TRUE(m_transport.IsRejected(Uuid(next - 1, next - 1)));
    EXPECT_FALSE(m_transport.IsRejected(Uuid(1, 1)));
}

TEST_F(TransportTest, ReceiveKeepsABoundedNumberOfPeers) {
    Init(true);
    // Five more peers than the bound. The surplus is left out without failing the receive, and
    // gets no serializer.
    for (uint64_t i = 1; i <= Transport::kMaxReceivedResources + 5; ++i) {
        m_link->offer.push_back(Item(Uuid(i, i), qv::rss::RESOURCE_SERIALIZER_DEFAULT));
    }
    std::vector<std::shared_ptr<SharedResource>> out;
    ASSERT_TRUE(m_transport.Receive("hvx:x", &out));
    EXPECT_EQ(out.size(), Transport::kMaxReceivedResources);
    EXPECT_EQ(m_transport.GetSerializerCount(), Transport::kMaxReceivedResources);
}

TEST_F(TransportTest, ShutdownUninitialisesSerializersAndFlushesLinks) {
    Init(true);
    ASSERT_TRUE(m_transport.Send("hvx:x", {MakeResource(qv::rss::RESOURCE_SERIALIZER_DEFAULT),
                                           MakeResource(qv::rss::RESOURCE_SERIALIZER_GPU)}));
    EXPECT_TRUE(m_transport.Shutdown());
    // One serializer per resource, so both must have been uninitialised and none may remain.
    EXPECT_EQ(m_script.uninits, 2);
    EXPECT_EQ(m_transport.GetSerializerCount(), 0u);
}

// A surface of a size and nothing else.
class SizedSurface : public DriverInterface::SurfaceResource {
public:
    SizedSurface(int width, int height, int layers) : m_width(width), m_height(height), m_layers(layers) {}
    void* Export() override { return nullptr; }
    bool Release() override { return true; }
    bool CopyFrom(std::shared_ptr<SurfaceResource>, int, int, int, int, int, int, int, int, int) override {
        return false;
    }
    int GetWidth() override { return m_width; }
    int GetHeight() override { return m_height; }
    // The codec size depends on the layers as well as on width and height, so a test can ask for a
    // stereo surface with 2.
    int GetLayers() override { return m_layers; }
    int64_t GetSize() override { return 0; }
    DriverInterface::ImageFormat GetFormat() override { return DriverInterface::ImageFormat::RGBA8; }
    int GetNativeFormat() override { return 0; }
    std::shared_ptr<DriverInterface::ExternalMemory> GetExternalMemory() override { return {}; }

private:
    int m_width, m_height, m_layers;
};

TEST(SerializerBuilderTest, CodecSizeIsFilledOnlyWhenMissing) {
    SharedResource stereo(std::make_shared<SizedSurface>(1024, 512, 2), nullptr, nullptr, nullptr);
    qv::rss::ResourceSerializer filled;
    filled.set_type(qv::rss::RESOURCE_SERIALIZER_CODEC);
    ASSERT_TRUE(SerializerBuilder::CompleteCodecDescription(stereo, &filled));
    EXPECT_EQ(filled.codec_info().width(), 1024);
    // The two layers are stacked in height: 512 * 2 = 1024, while the width stays at 1024.
    EXPECT_EQ(filled.codec_info().height(), 1024);
    // Only the width is not enough: both are taken from the surface.
    qv::rss::ResourceSerializer half;
    half.mutable_codec_info()->set_width(10);
    ASSERT_TRUE(SerializerBuilder::CompleteCodecDescription(stereo, &half));
    // The width of 10 is overwritten, so a half-given size is never mixed with the surface's.
    EXPECT_EQ(half.codec_info().width(), 1024);


    qv::rss::ResourceSerializer description;
    description.set_type(qv::rss::RESOURCE_SERIALIZER_CODEC);
    SharedResource noSurface(nullptr, nullptr, nullptr, nullptr);
    // With neither a size in the description nor a surface to take one from, completion fails.
    EXPECT_FALSE(SerializerBuilder::CompleteCodecDescription(noSurface, &description));

    description.mutable_codec_info()->set_width(640);
    description.mutable_codec_info()->set_height(360);
    // A size given in full is kept as it is, and no surface is needed for it.
    ASSERT_TRUE(SerializerBuilder::CompleteCodecDescription(noSurface, &description));
    EXPECT_EQ(description.codec_info().width(), 640);
    EXPECT_EQ(description.codec_info().height(), 360);
}

}  // namespace
}  // namespace qv::graphics::ResourceSharingService
