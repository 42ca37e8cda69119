// The channel factory: descriptors, creation by channel type name and role,
// refusals, deserialisation and the one-time filling of the channel types.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <channels/channelfactory.h>
#include <channels/channelobserver.h>
#include <channels/channelproducer.h>
#include <channels/idata.h>
#include <messaging/isharedbufferproducer.h>
#include <channels/sharedbufferchannelobservertemplate.h>
#include <channels/sharedbufferdatachanneldata.h>
#include <virtualdevicedatatypes/channeldescriptor.h>

#include "channeltestsupport.h"

namespace qv {
namespace {

// The 25 channel types in registration order, with their wire type names.
struct ChannelType {
    // The string passed as a descriptor's type and expected in the registration log. It is matched
    // exactly: "integer" and "Integer " are refused below.
    const char* name;
    // The message type the observer has to accept, and the one the producer names when it refuses
    // another message.
    const char* eventTypeName;
};
// The order matters to the registration test, which compares entry by entry; the count is also
// checked against the registrar, so a newly registered type needs its row here at the right
// position.
const ChannelType kChannelTypes[] = {
    {"Integer", "qv.ch.IntegerChannelDataEvent"},
    {"Timestamp", "qv.ch.TimestampChannelDataEvent"},
    {"Vec3", "qv.ch.Vec3ChannelDataEvent"},
    {"Quat", "qv.ch.QuatChannelDataEvent"},
    {"Transform", "qv.ch.TransformChannelDataEvent"},
    {"Indexed Transform", "qv.ch.IndexedTransformChannelDataEvent"},
    {"Audio Buffer Data", "qv.ch.AudioBufferChannelDataEvent"},
    {"Audio Output Status", "qv.ch.AudioOutputStatusChannelDataEvent"},
    {"Shared Buffer Data", "qv.ch.SharedBufferChannelDataUpdatedEvent"},
    {"Head Tracking State", "qv.ch.HeadTrackingStateDataEvent"},
    {"Graphics Contract", "qv.ch.GraphicsContractChannelDataEvent"},
    {"Eye Tracking State", "qv.ch.EyeTrackingStateDataEvent"},
    {"Hand Tracking Keypoint Data", "qv.ch.HandTrackingKeypointDataEvent"},
    {"Hand Tracking Data", "qv.ch.HandTrackingDataEvent"},
    {"Input Controller", "qv.ch.InputControllerDataEvent"},
    {"Lifecycle Event", "qv.ch.LifecycleDataEvent"},
    {"Feature", "qv.ch.FeatureChannelDataEvent"},
    {"Image Target Result", "qv.ch.ImageTargetResultDataEvent"},
    {"Raycast Results", "qv.ch.RaycastResultsDataEvent"},
    {"Mesh", "qv.ch.MeshDataEvent"},
    {"Mesh Info", "qv.ch.MeshInfoDataEvent"},
    {"Planes", "qv.ch.PlaneDataEvent"},
    {"Pcf", "qv.ch.PcfDataEvent"},
    {"Controller System State", "qv.ch.ControllerSystemStateDataEvent"},
    {"Keyboard Data", "qv.ch.KeyboardDataEvent"},
};

// A descriptor that reports its deletion.
class TrackedDescriptor : public ChannelDescriptor {
public:
    // The name doubles as the label. The flag is only borrowed and is written at destruction, so
    // it has to outlive whoever owns the descriptor.
    TrackedDescriptor(const std::string& name, const std::string& type, bool* deleted)
        : ChannelDescriptor(name, name, type, "", false, true), m_deleted(deleted) {}
    ~TrackedDescriptor() override { *m_deleted = true; }

private:
    bool* m_deleted;
};

class ChannelFactoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The pipes stay null when no context could be made. The assertion then fails in SetUp,
        // and the test body is not run on null pipes.
        m_pipes = test::NewEventPipes();
        ASSERT_TRUE(m_pipes.sender && m_pipes.listener);
    }
    ChannelFactory MakeFactory() { return ChannelFactory(m_pipes.context, m_pipes.sender, m_pipes.listener); }

    test::EventPipes m_pipes;
};

// The "threadsafe" style runs the test binary anew for the child instead of continuing from a
// fork, so factories built by earlier tests have left nothing in its registrar. The child reports
// through its exit code: 0 only if the first factory logged the table's names in order and the
// second logged nothing.
TEST_F(ChannelFactoryTest, FirstFactoryRegistersTheTypesInOrder) {
    // In a child process of its own, whose registrar starts empty.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The whole block is one macro argument, so a comma outside parentheses would split it. The
    // empty pattern at the end accepts whatever the child writes to stderr.
    EXPECT_EXIT(
        {
            test::LogCapture log(kLogVerbose);
            ChannelFactory first(nullptr, nullptr, nullptr);
            std::vector<std::string> registered;
            for (const auto& entry : log.Entries()) {
                const std::string prefix = "ChannelFactory Registrar received registration for ";
                // A match at position 0 means the entry starts with the prefix; the rest of the
                // text is the type name, such as "Vec3".
                if (entry.text.rfind(prefix, 0) == 0) {
                    registered.push_back(entry.text.substr(prefix.size()));
                }
            }
            log.Clear();
            ChannelFactory second(nullptr, nullptr, nullptr);
            bool inOrder = registered.size() == std::size(kChannelTypes);
            for (size_t i = 0; inOrder && i < registered.size(); ++i) {
                // The sizes were compared first, so the index stays within the table, and the loop
                // stops at the first name out of place.
                inOrder = registered[i] == kChannelTypes[i].name;
            }
            std::exit(inOrder && log.Entries().empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(ChannelFactoryTest, FactoriesBuiltAtOnceFillTheTypesOnce) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        // Null pipes are enough here, since filling the types happens on construction and needs no
        // messaging.
        threads.emplace_back([] { ChannelFactory factory(nullptr, nullptr, nullptr); });
    }
    // All threads have to end before the registrar is read, both to let the filling finish and
    // because destroying a joinable thread terminates the process.
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(ChannelFactory::GetRegistrar().GetDeserializers().size(), std::size(kChannelTypes));
    EXPECT_EQ(ChannelFactory::GetRegistrar().GetTypeNames().size(), std::size(kChannelTypes));
}

// The observer is requested by channel name and the producer by descriptor pointer, so both
// overloads of CreateChannel are exercised for each type.
TEST_F(ChannelFactoryTest, CreatesEveryChannelTypeByName) {
    ChannelFactory factory = MakeFactory();
    for (const ChannelType& type : kChannelTypes) {
        // A name of its own for each type, such as "Vec3Channel", because a repeated name would
        // return the descriptor stored earlier, with the earlier type.
        const std::string channelName = std::string(type.name) + "Channel";
        ChannelDescriptor* descriptor = factory.CreateChannelDescriptor(channelName, type.name, "");

        std::unique_ptr<Channel> observerChannel = factory.CreateChannel(channelName, qv::ch::ChannelRole_Observer);
        auto* observer = dynamic_cast<ChannelObserver*>(observerChannel.get());
        ASSERT_NE(observer, nullptr) << type.name;
        // Pointer equality shows that the lookup by name found the stored descriptor itself, not a
        // copy.
        EXPECT_EQ(observer->GetDescriptor(), descriptor);
        EXPECT_EQ(observer->GetRole(), qv::ch::ChannelRole_Observer);
        EXPECT_EQ(observer->GetListener(), m_pipes.listener);
        EXPECT_TRUE(observer->AcceptsMessageType(type.eventTypeName)) << type.name;

        std::unique_ptr<Channel> producerChannel = factory.CreateChannel(descriptor, qv::ch::ChannelRole_Producer);
        auto* producer = dynamic_cast<ChannelProducer*>(producerChannel.get());
        ASSERT_NE(producer, nullptr) << type.name;
        EXPECT_EQ(producer->GetDescriptor(), descriptor);
        EXPECT_EQ(producer->GetRole(), qv::ch::ChannelRole_Producer);
        EXPECT_EQ(producer->GetEventSender(), m_pipes.sender);
        // Shared buffers have endpoint classes of their own.
        const bool sharedBuffer = std::string(type.name) == "Shared Buffer Data";
        // Comparing two booleans checks both directions: the shared-buffer type must have the
        // interface and the other types must not.
        EXPECT_EQ(dynamic_cast<ISharedBufferProducer*>(producer) != nullptr, sharedBuffer) << type.name;
        // The extra parentheses keep the comma between the template arguments from splitting the
        // macro's arguments.
        EXPECT_EQ((dynamic_cast<SharedBufferChannelObserverTemplate<qv::ch::SharedBufferChannelDataUpdatedEvent,
                                                                    SharedBufferDataChannelData>*>(observer) != nullptr),
                  sharedBuffer)
            << type.name;
        // The refusal names the producer's own event type.
        test::LogCapture log(kLogError);
        // A hello is not the data event of any type in the table, so each producer has to refuse
        // it. For "Integer" the text ends in "qv.ch.HelloDataEvent !=
        // qv.ch.IntegerChannelDataEvent".
        qv::ch::HelloDataEvent hello;
        EXPECT_FALSE(producer->SetDataFromMessage(hello));
        EXPECT_EQ(log.Count(std::string("Unexpected data type: qv.ch.HelloDataEvent != ") + type.eventTypeName,
                            kLogError),
                  1)
            << type.name;
    }
}

TEST_F(ChannelFactoryTest, MissingPipesRefuseTheirRole) {
    struct Case {
        bool sender;
        bool listener;
    };
    // The combination with both pipes is left to the other tests, which use MakeFactory.
    const Case cases[] = {{true, false}, {false, true}, {false, false}};
    for (const Case& c : cases) {
        ChannelFactory factory(m_pipes.context, c.sender ? m_pipes.sender : nullptr,
                               c.listener ? m_pipes.listener : nullptr);
        // The descriptor exists with a valid type, so a refusal below can only come from the
        // missing pipe.
        factory.CreateChannelDescriptor("Pose", "Transform", "");
        test::LogCapture log(kLogWarning);
        // Each role depends on its own pipe alone. With {true, false} the observer is null and
        // logs one warning, while the producer is created and logs none.
        EXPECT_EQ(factory.CreateChannel("Pose", qv::ch::ChannelRole_Observer) != nullptr, c.listener);
        EXPECT_EQ(factory.CreateChannel("Pose", qv::ch::ChannelRole_Producer) != nullptr, c.sender);
        EXPECT_EQ(log.Count("Warning: ChannelFactory not configured for Observer production - no listenerPipe "
                            "available",
                            kLogWarning),
                  c.listener ? 0 : 1);
        EXPECT_EQ(log.Count("Warning: ChannelFactory not configured for Producer production - no senderPipe available",
                            kLogWarning),
                  c.sender ? 0 : 1);
    }
}

TEST_F(ChannelFactoryTest, UnknownNamesTypesAndRolesAreRefused) {
    ChannelFactory factory = MakeFactory();
    for (const char* type : {"integer", "Integer ", " Integer", "Bogus", ""}) {
        // A descriptor is made for an unknown type too; the type is judged only when a channel is
        // requested.
        ChannelDescriptor* descriptor = factory.CreateChannelDescriptor(std::string("Chan") + type, type, "");
        test::LogCapture log(kLogError);
        EXPECT_EQ(factory.CreateChannel(descriptor, qv::ch::ChannelRole_Producer), nullptr) << type;
        EXPECT_EQ(log.Count("Failed to create channel - Chan" + std::string(type), kLogError), 1) << type;
    }

    test::LogCapture log(kLogError);
    // Without a descriptor the request ends at the name lookup, so it logs its own error and not
    // the general one checked below.
    EXPECT_EQ(factory.CreateChannel("Nowhere", qv::ch::ChannelRole_Observer), nullptr);
    EXPECT_EQ(log.Count("Failed to create channel for Nowhere - undefined channel descriptor", kLogError), 1);
    EXPECT_EQ(log.Count("Failed to create channel - ", kLogError), 0);

    // An invalid role fails inside the creator, also without pipes.
    ChannelFactory bare(nullptr, nullptr, nullptr);
    for (ChannelFactory* f : {&factory, &bare}) {
        // The capture is shared with the checks above and between the two factories, so it is
        // emptied before each exact count.
        log.Clear();
        f->CreateChannelDescriptor("Counter", "Integer", "");
        EXPECT_EQ(f->CreateChannel("Counter", static_cast<qv::ch::ChannelRole>(2)), nullptr);
        std::vector<test::LogCapture::Entry> entries = log.Entries();
        // Two errors are expected, the specific reason first and then the general failure. The
        // size is asserted before the entries are indexed.
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0].text, "Failed to create channel for Counter - invalid channel role");
        EXPECT_EQ(entries[1].text, "Failed to create channel - Counter");
    }
}

TEST_F(ChannelFactoryTest, FirstDescriptorOfANameWins) {
    // The flags are declared outside the block because the factory's destructor deletes
    // descriptors that write to them.
    bool firstDeleted = false;
    bool secondDeleted = false;
    bool thirdDeleted = false;
    {
        ChannelFactory factory = MakeFactory();
        auto* first = new TrackedDescriptor("Pose", "Transform", &firstDeleted);
        std::vector<ChannelDescriptor*> descriptors = {first, new TrackedDescriptor("Pose", "Vec3", &secondDeleted),
                                                       new TrackedDescriptor("Gaze", "Vec3", &thirdDeleted)};
        test::LogCapture log(kLogVerbose);
        // The factory takes over the raw pointers and empties the vector. Of the two "Pose"
        // descriptors it keeps the Transform one and deletes the Vec3 one at once.
        factory.AddChannelDescriptors(descriptors);
        EXPECT_TRUE(descriptors.empty());
        EXPECT_TRUE(secondDeleted);
        EXPECT_FALSE(firstDeleted);
        EXPECT_EQ(log.Count("Adding channel descriptor for channel Pose to the ChannelFactory", kLogVerbose), 1);
        EXPECT_EQ(log.Count("Attempting to add channel descriptor for channel Pose which already exists - ignoring "
                            "this descriptor",
                            kLogVerbose),
                  1);

        // The very descriptor again: logged, kept, not deleted.
        descriptors = {first};
        // Deleting this as a duplicate name would destroy the stored descriptor and leave the
        // factory with a dangling pointer.
        factory.AddChannelDescriptors(descriptors);
        EXPECT_TRUE(descriptors.empty());
        EXPECT_FALSE(firstDeleted);

        // A later descriptor request of the name returns the stored one as it is.
        ChannelDescriptor* existing = factory.CreateChannelDescriptor("Pose", "Mesh", "Somebody");
        // The requested type "Mesh" and producer "Somebody" are ignored, so a caller may get a
        // descriptor of another type than it asked for.
        EXPECT_EQ(existing, first);
        EXPECT_EQ(existing->GetType(), "Transform");

        ChannelDescriptor* created = factory.CreateChannelDescriptor("Fresh", "Mesh", "Meshing");
        EXPECT_EQ(created->GetLabel(), "undefined");
        EXPECT_EQ(created->GetType(), "Mesh");
        EXPECT_EQ(created->GetDefaultProducer(), "Meshing");
        EXPECT_FALSE(created->IsResizable());
        EXPECT_TRUE(created->IsUserVisible());

        // Deleting a channel leaves the descriptor; a new one reuses it.
        std::unique_ptr<Channel> channel = factory.CreateChannel("Pose", qv::ch::ChannelRole_Producer);
        ASSERT_NE(channel, nullptr);
        channel.reset();
        EXPECT_FALSE(firstDeleted);
        channel = factory.CreateChannel("Pose", qv::ch::ChannelRole_Producer);
        ASSERT_NE(channel, nullptr);
        EXPECT_EQ(channel->GetDescriptor(), first);
    }
    // Leaving the block destroys the channel before the factory, as it was declared later, and the
    // factory then deletes the descriptors it kept.
    EXPECT_TRUE(firstDeleted);
    EXPECT_TRUE(thirdDeleted);
}

TEST_F(ChannelFactoryTest, DeserializesRegisteredTypesOnly) {
    ChannelFactory factory = MakeFactory();
    qv::ch::IntegerChannelDataEvent integer;
    integer.set_value(9);
    qv::ch::HelloDataEvent hello;
    hello.set_text("hi");
    qv::ch::Vec3ChannelDataEvent vec;
    vec.set_x(1);
    vec.set_y(2);
    vec.set_z(3);

    auto integerEvent = test::MakeEvent(m_pipes.sender, integer, "Counter");
    std::unique_ptr<IData> data = factory.DeserializeChannelData(integerEvent.get());
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->GetTypeName(), "Integer");
    // Equal bytes after decoding and encoding again show that no field was lost or changed.
    EXPECT_EQ(data->CreateMessage()->SerializeAsString(), integer.SerializeAsString());

    qv::ch::SharedBufferChannelDataUpdatedEvent announcement;
    announcement.set_server_memory_id("Frames");
    announcement.mutable_descriptor()->set_buffersize(64);
    announcement.set_generation(3);
    announcement.set_updated_offset(0);
    announcement.set_updated_size(64);
    auto announcementEvent = test::MakeEvent(m_pipes.sender, announcement, "Frames");
    data = factory.DeserializeChannelData(announcementEvent.get());
    // A borrowed view of the object held by data, valid until data is assigned again.
    auto* shared = dynamic_cast<SharedBufferDataChannelData*>(data.get());
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(shared->GetTypeName(), "Shared Buffer Data");
    EXPECT_EQ(shared->GetGeneration(), 3u);
    EXPECT_EQ(shared->CreateMessage()->SerializeAsString(), announcement.SerializeAsString());

    auto helloEvent = test::MakeEvent(m_pipes.sender, hello, "Counter");
    // The hello event is well formed, but its type has no registered deserialiser.
    EXPECT_EQ(factory.DeserializeChannelData(helloEvent.get()), nullptr);
    // The last argument labels a Vec3 body as an Integer event. The type is found, so the null
    // result comes from the body.
    auto badEvent = test::MakeEvent(m_pipes.sender, vec, "Counter", "qv.ch.IntegerChannelDataEvent");
    EXPECT_EQ(factory.DeserializeChannelData(badEvent.get()), nullptr);
    EXPECT_EQ(factory.DeserializeChannelData(nullptr), nullptr);
}

}  // namespace
}  // namespace qv
