// A writer and a reader device of a hub in this process, for the tests that
// carry frames from one device to the other over shared-buffer channels.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include <hubstandin/hubfixture.h>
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
