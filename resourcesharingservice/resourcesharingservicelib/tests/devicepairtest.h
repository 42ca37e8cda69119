// A writer and a reader device of a hub in this process, for the tests that
// carry frames from one device to the other over shared-buffer channels.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "hvxrequests.pb.h"

#include <hubstandin/hubclient.h>
#include <hubstandin/hubfixture.h>
#include <messaging/sharedmemoryaccessor.h>
#include <sparsedevice/manifestprocessor.h>
#include <sparsedevicehelpers/sparsedevicemule.h>

namespace qv::graphics::ResourceSharingService::pairtest {

class PairDevice : public sd::SparseDevice {
public:
    PairDevice() : sd::SparseDevice(SparseDeviceType::Generic) {}
};
using PairMule = sd::SparseDeviceMule<PairDevice>;

// The custom-channel entry of a resizable shared-buffer channel.
inline std::string SharedChannel(const std::string& name) {
    return R"({"ChannelName": ")" + name + R"(", "ChannelType": "Shared Buffer Data", "Resizable": true})";
}

// Holds a device's runner thread in a task from construction until Release,
// so that work queued for it meanwhile waits.
class BusyDevice {
public:
    explicit BusyDevice(PairMule& mule) {
        std::promise<void> started;
        std::future<void> running = started.get_future();
        m_done = mule.Async([&started, released = m_released] {
            started.set_value();
            released.wait();
            return true;
        });
        running.wait();
    }
    ~BusyDevice() { Release(); }
    BusyDevice(const BusyDevice&) = delete;
    BusyDevice& operator=(const BusyDevice&) = delete;

    // Lets the thread go; whether the task ran to its end.
    bool Release() {
        if (!m_done.valid()) {
            return true;
        }
        m_release.set_value();
        return m_done.get();
    }

private:
    std::promise<void> m_release;
    std::shared_future<void> m_released = m_release.get_future().share();
    std::future<bool> m_done;
};

// Base is ::testing::Test or a fixture derived from it. The hub and both
// devices outlive every member of the test that derives from this.
template <typename Base>
class DevicePairTest : public Base {
protected:
    // Gives the process a private home, starts the hub and then both
    // devices; channelsJson are the manifest members of each, after its name.
    void StartPair(const std::string& writerChannelsJson, const std::string& readerChannelsJson) {
        ASSERT_FALSE(standin::test::UsePrivateHome().empty());
        ASSERT_TRUE(m_hub.Start());
        m_hub.ExportAddress();
        ASSERT_TRUE(m_writer.StartDevice(Entry(writerChannelsJson), nullptr));
        ASSERT_TRUE(m_reader.StartDevice(Entry(readerChannelsJson), nullptr));
    }

    // StartPair on one shared-buffer channel of a unique name from baseName,
    // which the writer produces and the reader observes; its name.
    std::string StartPairOnChannel(const std::string& baseName) {
        const std::string channel = standin::test::UniqueName(baseName);
        const std::string custom = R"("CustomChannels": [)" + SharedChannel(channel) + "]";
        StartPair(R"("ProducerChannels": [")" + channel + R"("], )" + custom,
                  R"("ObserverChannels": [")" + channel + R"("], )" + custom);
        return channel;
    }

    // A channel's shared memory, opened as a client opens it: by asking the
    // hub for its names.
    std::unique_ptr<SharedMemoryAccessor> OpenChannelMemory(const std::string& channel) {
        standin::test::HubClient hub(m_hub.Addresses().request);
        EXPECT_TRUE(hub.IsValid());
        qv::hvx::FindServerSharedMemory find;
        find.set_name(channel);
        qv::hvx::FindServerSharedMemory_Reply found;
        EXPECT_TRUE(hub.Call(find, found));
        EXPECT_TRUE(found.found());
        return std::make_unique<SharedMemoryAccessor>(channel, found.memory_name(), found.size(),
                                                      found.generation_name(), found.mutex_name(),
                                                      found.resizable());
    }

    void StopPair() {
        m_reader.StopDevice();
        m_writer.StopDevice();
    }

    // A Generic device of a unique name at 200 Hz with channelsJson.
    static sd::ManifestProcessor::ManifestData Entry(const std::string& channelsJson) {
        sd::ManifestProcessor processor;
        EXPECT_TRUE(processor.ProcessManifestString(
            R"({"ManifestType": "SparseDevice", "DeviceType": "Generic", "UpdateHertz": 200, "DeviceName": ")" +
            standin::test::UniqueName("framedevice") + "\", " + channelsJson + "}"));
        return processor.GetData();
    }

    standin::test::InProcessHub m_hub;
    PairMule m_writer;
    PairMule m_reader;
};

}  // namespace qv::graphics::ResourceSharingService::pairtest
