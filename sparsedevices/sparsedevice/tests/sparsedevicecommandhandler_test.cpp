// The generic device commands, sent by a client to a device that runs on a
// thread of this process against a hub of this process.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hvx.pb.h"
#include "hvxevents.pb.h"
#include "hvxrequests.pb.h"
#include "sparsedeviceevents.pb.h"
#include "sparsedevicerequests.pb.h"

#include <hubstandin/hubclient.h>
#include <hubstandin/hubfixture.h>
#include <logging/logger.h>
#include <messaging/amessage.h>
#include <messaging/amessagecontext.h>
#include <messaging/amessagepipe.h>
#include <messaging/amessagepipeprovider.h>
#include <messaging/messageutils.h>
#include <sparsedevice/configurationlimits.h>
#include <sparsedevice/requesttexts.h>
#include <sparsedevice/sparsedevice.h>

#include "logcapture.h"

namespace qv::sd {
namespace {

// A value of at least bytes encoded bytes. Longer than a client's text may
// be (RequestTextBound), it is a list of texts within that bound, so that
// the bounds on sizes meet it, not the bound on texts.
void SetValueOfBytes(cfg::Variant& value, size_t bytes) {
    // The result reaches at least `bytes` once encoded, since a field's tag and length come on top
    // of the text. SetValueOfBytes(value, 3) therefore gives the plain string "vvv", provided 3 is
    // within the text bound.
    if (bytes <= static_cast<size_t>(RequestTextBound::kDefaultMaxBytes)) {
        value.set_string_value(std::string(bytes, 'v'));
        return;
    }
    constexpr size_t kPartBytes = 1024;
    cfg::StringList* list = value.mutable_string_list();
    // The encoded size is measured again after each part, so the tag and length of the parts count
    // too. Each part has at most 1024 characters and the last one takes what remains; the loop can
    // overshoot by the few bytes that frame the last part, which callers near a bound must allow
    // for.
    while (value.ByteSizeLong() < bytes) {
        list->add_values(std::string(std::min(kPartBytes, bytes - value.ByteSizeLong()), 'v'));
    }
}

using standin::test::HubClient;
using standin::test::InProcessHub;
using standin::test::UniqueName;

// One limit serves the hub client and the exchanges with the device, so a device that does not
// answer fails the test instead of hanging it.
constexpr int64_t kTimeoutMs = 10000;

// One device built and updated on a thread of its own, as its runner would.
class DeviceThread {
public:
    // Returns once the device has been built on its own thread, whether or not that succeeded;
    // callers ask Ok() before they use Device(). The manifest is parsed on the calling thread and
    // the thread receives a copy of the data.
    explicit DeviceThread(const std::string& manifest) {
        ManifestProcessor processor;
        EXPECT_TRUE(processor.ProcessManifestString(manifest));
        const ManifestProcessor::ManifestData data = processor.GetData();
        std::atomic<bool> built{false};
        // `built` is a local captured by reference. That holds because the constructor waits for
        // it to become true and the thread does not touch it after setting it. The other members
        // are already initialized here, as this runs in the constructor's body.
        m_thread = std::thread([this, data, &built] {
            // The thread owns the device, so construction, updates and destruction all happen on
            // this one thread; m_device merely lends it to the test.
            auto device = std::make_unique<SparseDevice>(SparseDeviceType::Generic);
            // The three steps run in this order and stop at the first that fails, so a device
            // whose Init fails is never started.
            const bool ok = device->Init(data, nullptr) && device->FinishInitialization() && device->Start();
            m_device = device.get();
            m_ok = ok;
            // Set last: m_device is a plain pointer, and this atomic store is what makes it and
            // m_ok visible to the constructor waiting on the other thread.
            built = true;
            // With ok false the loop is skipped and the device is destroyed at once, leaving
            // m_device without an object behind it.
            while (ok && !m_stop) {
                if (!device->IsQuitting()) {
                    device->Update();
                } else {
                    // A quitting device gets no further updates but is kept alive until the
                    // destructor asks the thread to stop, so a test can still read IsQuitting()
                    // from it. The sleep keeps the idle loop from spinning.
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            }
        });
        while (!built) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~DeviceThread() {
        // The flag has to be set before the join, or the loop would never end. The join then waits
        // for the Update in progress, so at a low update rate it can take a noticeable time.
        m_stop = true;
        m_thread.join();
    }
    bool Ok() const { return m_ok; }
    // Valid while the thread runs; the flags it offers are atomic.
    SparseDevice& Device() { return *m_device; }

private:
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_ok{false};
    SparseDevice* m_device = nullptr;
};

// Gives each test a hub, a running generic device and a client with a pipe to that device.
// Requests travel over m_pipe and are answered from the device's thread, while the log lines of
// both threads can be counted through LogCapture.
class SparseDeviceCommandHandlerTest : public test::LogCapture {
protected:
    void SetUp() override {
        LogCapture::SetUp();
        // The assertions in SetUp are fatal: when one fails, the test body is skipped but TearDown
        // still runs, which works because resetting an empty unique_ptr does nothing.
        ASSERT_FALSE(standin::test::UsePrivateHome().empty());
        ASSERT_TRUE(m_hub.Start());
        // The manifest below names no hub address, so the hub is started and its address exported
        // before the device is built.
        m_hub.ExportAddress();
        m_name = UniqueName("generic");
        // The settings differ from the defaults on purpose: Step is 4 with default 1 and Enabled
        // is false with default true, so a test can tell the manifest's value from the default.
        // Free has no entry among the properties. The rate of 200 is the starting value in the
        // update rate test.
        m_device = std::make_unique<DeviceThread>(R"({"ManifestType": "SparseDevice", "DeviceType": "Generic",
            "UpdateHertz": 200, "DeviceName": ")" + m_name + R"(",
            "ProducerChannels": ["count", "frames"],
            "CustomChannels": [{"ChannelName": "count", "ChannelType": "Integer"},
                               {"ChannelName": "frames", "ChannelType": "Shared Buffer Data"}],
            "ConfigurationProperties": {"Enabled": {"Type": "boolean", "Default": true},
                                        "Step": {"Type": "integer", "Default": 1}},
            "ConfigurationSettings": {"Enabled": false, "Step": 4, "Free": "text"}})");
        ASSERT_TRUE(m_device->Ok());
        m_client = std::make_unique<HubClient>(m_hub.Addresses().request, kTimeoutMs);
        // The client knows the device by name alone; the hub supplies the address at which the
        // device takes requests.
        hvx::GetDeviceRequestReplyAddress request;
        request.set_device_name(m_name);
        request.set_flag(false);
        hvx::GetDeviceRequestReplyAddress_Reply reply;
        ASSERT_TRUE(m_client->Call(request, reply));
        m_pipe = m_client->Provider()->GetRequestReplyClient(MessageAddress::FromString(reply.address()), "test");
        ASSERT_NE(m_pipe, nullptr);
    }
    void TearDown() override {
        // The client goes first, so nothing sends to a device being destroyed. Resetting the
        // device joins its thread, so that thread has stopped logging before the capture is torn
        // down. The hub is a plain member and outlives both.
        m_client.reset();
        m_device.reset();
        LogCapture::TearDown();
    }

    template <ProtoMessage Request, ProtoMessage Reply>
    bool Call(const Request& request, Reply& reply) {
        // For requests where the test expects the normal reply and has no use for an error's text.
        return MessageUtils::SendReceive(m_pipe, request, reply, kTimeoutMs);
    }
    template <ProtoMessage Request, ProtoMessage Reply, ProtoMessage Error>
    bool Call(const Request& request, Reply& reply, Error& error) {
        // True means that an answer came, be it the reply or the error. A refusal also returns
        // true, so callers have to look at `error` to tell the two apart.
        return MessageUtils::SendReceive(m_pipe, request, reply, error, kTimeoutMs);
    }
    // The text of a qv.hvx.Error answer; empty for any other answer.
    template <ProtoMessage Request>
    std::string ErrorOf(const Request& request) {
        hvx::Error error;
        typename Request::Reply reply;
        // A failed exchange is recorded as a test failure but does not stop the function, which
        // then returns the empty text just as for an accepted request.
        EXPECT_TRUE(MessageUtils::SendReceive(m_pipe, request, reply, error, kTimeoutMs));
        return error.error();
    }
    // Sends a request of typeName without payload (every required field
    // missing) and returns the answer's type; error receives its text when
    // the answer is of error's type.
    std::string CallWithoutPayload(const std::string& typeName, google::protobuf::MessageLite& error) {
        AMessageContext* context = m_pipe->GetMessageContext();
        // An Empty message is encoded first to get a well-formed message, and its type name is
        // then replaced. The receiver takes it for a typeName request and finds none of the fields
        // that type requires.
        hvx::Empty carrier;
        std::unique_ptr<AMessage> request(m_pipe->CreateMessage());
        EXPECT_TRUE(context->EncodeMessage(&carrier, request.get()));
        request->SetTypeName(typeName);
        EXPECT_TRUE(m_pipe->SendNext(request.get(), kTimeoutMs, nullptr));
        std::unique_ptr<AMessage> answer(m_pipe->ReceiveNext(kTimeoutMs, nullptr));
        // No answer within the time limit gives an empty type name, which equals none of the names
        // a test compares it with.
        if (!answer) {
            return "";
        }
        // Decoded only when the types match; for any other answer `error` stays as the caller
        // passed it, and the returned type name shows what came instead.
        if (answer->GetTypeName() == error.GetTypeName()) {
            EXPECT_TRUE(context->DecodeMessage(answer.get(), &error));
        }
        return answer->GetTypeName();
    }
    // A snapshot fetched from the device by request, keyed by setting name, so it shows what a
    // client would see after the requests answered before it. If the exchange fails the map is
    // empty and the failure is recorded.
    std::map<std::string, cfg::Variant> Settings() {
        std::map<std::string, cfg::Variant> settings;
        GetDeviceConfiguration_Reply reply;
        EXPECT_TRUE(Call(GetDeviceConfiguration(), reply));
        for (const cfg::ConfigurationSetting& setting : reply.settings()) {
            settings[setting.name()] = setting.value();
        }
        return settings;
    }

    // Declared first and so destroyed last, after the client and the device that use it.
    InProcessHub m_hub;
    std::string m_name;
    std::unique_ptr<DeviceThread> m_device;
    std::unique_ptr<HubClient> m_client;
    // Obtained from m_client's provider and not freed here; it must not be used once m_client is
    // reset.
    AMessagePipeRequestReply* m_pipe = nullptr;
};

TEST_F(SparseDeviceCommandHandlerTest, ConfigurationIsSetResetAndDescribed) {
    GetConfigurationPropertyInfo_Reply info;
    ASSERT_TRUE(Call(GetConfigurationPropertyInfo(), info));
    std::set<std::string> described;
    for (const cfg::ConfigurationProperty& property : info.property_info().properties()) {
        described.insert(property.property().name());
    }
    EXPECT_EQ(described.count("Enabled"), 1u);
    EXPECT_EQ(described.count("Step"), 1u);

    SetDeviceConfiguration set;
    auto add = [&set](const char* name, const char* text) {
        cfg::ConfigurationSetting* setting = set.add_settings();
        setting->set_name(name);
        setting->mutable_value()->set_string_value(text);
    };
    // Both values are sent as text. Enabled is declared as boolean, so "true" is stored as a bool;
    // Undeclared has no declared type and keeps its text, with one warning in the log.
    add("Enabled", "true");
    add("Undeclared", "kept");
    SetDeviceConfiguration_Reply setReply;
    SetDeviceConfiguration_Error setError;
    ASSERT_TRUE(Call(set, setReply, setError));
    EXPECT_FALSE(setError.has_error());
    std::map<std::string, cfg::Variant> settings = Settings();
    EXPECT_TRUE(settings["Enabled"].has_bool_value() && settings["Enabled"].bool_value());
    EXPECT_EQ(settings["Undeclared"].string_value(), "kept");
    EXPECT_EQ(CountLogged("Setting unknown property 'Undeclared' on " + m_name, kLogWarning), 1);

    // Reset: a defined setting back to its default, one without definition
    // removed; with remove_settings every named one goes.
    ResetDeviceConfiguration reset;
    // Step goes from the manifest's 4 to its default 1, while Undeclared has no default to return
    // to and disappears.
    reset.add_setting_names("Step");
    reset.add_setting_names("Undeclared");
    ResetDeviceConfiguration_Reply resetReply;
    ASSERT_TRUE(Call(reset, resetReply));
    settings = Settings();
    EXPECT_EQ(settings["Step"].int_value(), 1);
    EXPECT_EQ(settings.count("Undeclared"), 0u);
    // The same request is sent again with both names still in it. Undeclared is already gone by
    // now, and naming it does not make the request fail.
    reset.set_remove_settings(true);
    ASSERT_TRUE(Call(reset, resetReply));
    EXPECT_EQ(Settings().count("Step"), 0u);
}

// Class of fault: a bound any client could set (a text bound of 1 byte
// refused every later request, the one that would undo it included) and
// reset to another value than the one its manifest gave. A setting the
// device's owner holds: a SetDeviceConfiguration naming it is refused whole
// whatever the value (every extreme, and texts that spell numbers), the
// other settings of the request unapplied; a reset puts back the value the
// manifest gave (4, not the definition's default 1) and answers with its
// reply; a reset that would remove it is refused whole. Settings not held
// keep their ways.
TEST_F(SparseDeviceCommandHandlerTest, HeldSettingsAreTheManifestsAlone) {
    // Called on the device's state directly from the test thread, as the owner would; no client
    // request is involved in holding a setting.
    m_device->Device().GetConfigurationState().HoldSetting("Step");
    // Builds a Variant in one expression so that the table below can list its values inline.
    const auto value = [](auto set) {
        cfg::Variant variant;
        set(variant);
        return variant;
    };
    // The values cover both ends of the 64-bit range, a float past that range, texts that spell
    // numbers, another type and a variant with nothing set. None may get past the hold, so the
    // expected refusal is the same for all.
    const std::pair<const char*, cfg::Variant> extremes[] = {
        {"0", value([](cfg::Variant& v) { v.set_int_value(0); })},
        {"-1", value([](cfg::Variant& v) { v.set_int_value(-1); })},
        {"2^63 - 1", value([](cfg::Variant& v) { v.set_int_value(INT64_MAX); })},
        {"-2^63", value([](cfg::Variant& v) { v.set_int_value(INT64_MIN); })},
        {"2^64 as a float", value([](cfg::Variant& v) { v.set_float_value(1.8446744e19f); })},
        {"the text 100", value([](cfg::Variant& v) { v.set_string_value("100"); })},
        {"the text -1", value([](cfg::Variant& v) { v.set_string_value("-1"); })},
        {"a boolean", value([](cfg::Variant& v) { v.set_bool_value(true); })},
        {"no value", cfg::Variant()},
    };
    for (const auto& [label, extreme] : extremes) {
        SCOPED_TRACE(label);
        SetDeviceConfiguration set;
        // Enabled is valid and comes before the held Step. If settings were applied one by one, it
        // would be true by the time Step is refused; finding it still false proves that the
        // request was refused as a whole.
        cfg::ConfigurationSetting* enabled = set.add_settings();
        enabled->set_name("Enabled");
        enabled->mutable_value()->set_bool_value(true);
        cfg::ConfigurationSetting* step = set.add_settings();
        step->set_name("Step");
        *step->mutable_value() = extreme;
        SetDeviceConfiguration_Reply reply;
        SetDeviceConfiguration_Error error;
        ASSERT_TRUE(Call(set, reply, error));
        EXPECT_NE(error.error().find("Cannot set property 'Step': it is a bound the device's manifest sets"),
                  std::string::npos)
            << error.error();
        const std::map<std::string, cfg::Variant> settings = Settings();
        EXPECT_EQ(settings.at("Step").int_value(), 4);
        EXPECT_FALSE(settings.at("Enabled").bool_value());
    }

    // Changed by its owner, it comes back to the manifest's value.
    m_device->Device().GetConfigurationState().SetInt64("Step", 9);
    // Three values are possible here: 9 from the owner, 1 from the definition and 4 from the
    // manifest. Only 4 is right for a held setting.
    ResetDeviceConfiguration reset;
    reset.add_setting_names("Step");
    ResetDeviceConfiguration_Reply resetReply;
    ResetDeviceConfiguration_Error resetError;
    ASSERT_TRUE(Call(reset, resetReply, resetError));
    EXPECT_FALSE(resetError.has_error()) << resetError.error();
    EXPECT_EQ(Settings().at("Step").int_value(), 4);

    // Removing it is refused, with the other names of the request.
    reset.add_setting_names("Free");
    // The request now names Step and Free. Free could be removed on its own, as shown further
    // down, but here it stays because Step cannot go.
    reset.set_remove_settings(true);
    ASSERT_TRUE(Call(reset, resetReply, resetError));
    EXPECT_NE(resetError.error().find("Cannot remove property 'Step'"), std::string::npos) << resetError.error();
    EXPECT_EQ(Settings().at("Step").int_value(), 4);
    EXPECT_EQ(Settings().at("Free").string_value(), "text");

    // A setting not held is set, reset to its default and removed as before.
    ResetDeviceConfiguration removeFree;
    removeFree.add_setting_names("Free");
    removeFree.set_remove_settings(true);
    // The object still holds the refusal from the request above; clearing it makes has_error()
    // below speak for this answer alone.
    resetError.Clear();
    ASSERT_TRUE(Call(removeFree, resetReply, resetError));
    EXPECT_FALSE(resetError.has_error()) << resetError.error();
    EXPECT_EQ(Settings().count("Free"), 0u);
}

// Requests past the bounds are refused whole: the error comes back and no
// setting changes. Undeclared settings within the bounds are still stored.
TEST_F(SparseDeviceCommandHandlerTest, OversizedConfigurationRequestsAreRefusedWhole) {
    using Limits = ConfigurationLimits;
    // Builds a request of `count` settings whose names come from nameOf(i) and whose values all
    // have the same size, so each case can pass one bound and stay clear of the others.
    auto request = [](size_t count, auto nameOf, size_t valueBytes) {
        SetDeviceConfiguration set;
        for (size_t i = 0; i < count; ++i) {
            cfg::ConfigurationSetting* setting = set.add_settings();
            setting->set_name(nameOf(i));
            SetValueOfBytes(*setting->mutable_value(), valueBytes);
        }
        return set;
    };
    // Repeats one name that the device already has, so count and size grow without adding any new
    // undeclared name.
    auto free = [](size_t) { return std::string("Free"); };
    // Gives a different name for each i. Starting at 100000000000 keeps the last group at twelve
    // digits, so the names all have the 36 characters of a UUID.
    auto uuidLike = [](size_t i) { return "6f1c2a4e-0000-4000-8000-" + std::to_string(100000000000 + i); };
    // `refusal` is a part of the error text that tells which bound was met. In the third case each
    // of the 20 values stays 16 bytes under the bound for one value, room for the overshoot of
    // SetValueOfBytes, so it is their sum that is too large.
    const struct {
        const char* what;
        SetDeviceConfiguration set;
        const char* refusal;
    } cases[] = {
        {"too many settings", request(Limits::kMaxSettingsPerRequest + 1, free, 1), "settings, more than"},
        {"one value too large", request(1, free, Limits::kMaxValueBytes + 1), "its value has"},
        {"request too large", request(20, free, Limits::kMaxValueBytes - 16), "bytes, more than"},
        {"too many undeclared", request(Limits::kMaxUndeclaredSettings + 1, uuidLike, 8), "at most"},
    };
    const std::map<std::string, cfg::Variant> before = Settings();
    for (const auto& c : cases) {
        SetDeviceConfiguration_Reply reply;
        SetDeviceConfiguration_Error error;
        ASSERT_TRUE(Call(c.set, reply, error)) << c.what;
        EXPECT_NE(error.error().find(c.refusal), std::string::npos) << c.what << ": " << error.error();
        const std::map<std::string, cfg::Variant> after = Settings();
        // The two checks complement each other: the first three cases write to Free and would
        // change its text, while the last adds new names and would change the number of settings.
        EXPECT_EQ(after.size(), before.size()) << c.what;
        EXPECT_EQ(after.at("Free").string_value(), "text") << c.what;
    }

    // Up to the bound (the manifest's settings come with definitions, so
    // none of them counts), undeclared names are kept; one more is refused,
    // and names already kept can still change.
    SetDeviceConfiguration fill = request(Limits::kMaxUndeclaredSettings, uuidLike, 8);
    SetDeviceConfiguration_Reply reply;
    SetDeviceConfiguration_Error error;
    ASSERT_TRUE(Call(fill, reply, error));
    EXPECT_FALSE(error.has_error()) << error.error();
    EXPECT_EQ(Settings().size(), before.size() + Limits::kMaxUndeclaredSettings);
    // The device now holds as many undeclared names as it may, so a single small setting is enough
    // to be refused.
    SetDeviceConfiguration more = request(1, [](size_t) { return std::string("OneTooMany"); }, 8);
    ASSERT_TRUE(Call(more, reply, error));
    EXPECT_TRUE(error.has_error());
    EXPECT_EQ(Settings().count("OneTooMany"), 0u);
    // uuidLike(0) was stored by the fill above, so this changes a value without adding a name. The
    // error is cleared first because it still holds the refusal of OneTooMany.
    SetDeviceConfiguration again = request(1, uuidLike, 3);
    error.Clear();
    ASSERT_TRUE(Call(again, reply, error));
    EXPECT_FALSE(error.has_error()) << error.error();
    EXPECT_EQ(Settings().at(uuidLike(0)).string_value(), "vvv");
}

TEST_F(SparseDeviceCommandHandlerTest, ManifestTextConversionsLeaveTheDeviceAlone) {
    const std::map<std::string, cfg::Variant> before = Settings();

    // The data to write comes entirely in the request; the device answers with text and its own
    // settings play no part, which the size check at the end confirms.
    SerializeDeviceConfiguration serialize;
    serialize.set_device_name("dev");
    serialize.set_device_label("Dev");
    cfg::ConfigurationSetting* setting = serialize.add_settings();
    setting->set_name("Rate");
    setting->mutable_value()->set_int_value(7);
    SerializeDeviceConfiguration_Reply text;
    ASSERT_TRUE(Call(serialize, text));
    EXPECT_NE(text.manifest_text().find("\"Configuration\""), std::string::npos) << text.manifest_text();

    DeserializeDeviceConfiguration deserialize;
    deserialize.set_manifest_text(text.manifest_text());
    DeserializeDeviceConfiguration_Reply back;
    ASSERT_TRUE(Call(deserialize, back));
    EXPECT_EQ(back.device_name(), "dev");
    EXPECT_EQ(back.device_label(), "Dev");
    ASSERT_EQ(back.settings_size(), 1);
    // The number comes back as an integer, so the value's type survives the way through the text.
    EXPECT_EQ(back.settings(0).value().int_value(), 7);

    // Several devices: written in request order, read back sorted by name.
    SerializeMultiDeviceConfiguration multi;
    for (const char* name : {"b", "a"}) {
        DeviceConfigurationData* device = multi.add_devices();
        device->set_device_name(name);
        device->set_device_label(name);
    }
    SerializeMultiDeviceConfiguration_Reply multiText;
    ASSERT_TRUE(Call(multi, multiText));
    // The quotes are part of the search so that the letters match as whole JSON strings and not
    // inside other words.
    EXPECT_LT(multiText.manifest_text().find("\"b\""), multiText.manifest_text().find("\"a\""));
    DeserializeMultiDeviceConfiguration multiBack;
    multiBack.set_manifest_text(multiText.manifest_text());
    DeserializeMultiDeviceConfiguration_Reply devices;
    ASSERT_TRUE(Call(multiBack, devices));
    ASSERT_EQ(devices.devices_size(), 2);
    EXPECT_EQ(devices.devices(0).device_name(), "a");

    deserialize.set_manifest_text("not json");
    EXPECT_EQ(ErrorOf(deserialize), "manifest parse error (see log)");
    // This is valid JSON, unlike the text before it, yet it is refused with the same message: a
    // manifest for several devices needs more than being parseable.
    multiBack.set_manifest_text("{}");
    EXPECT_EQ(ErrorOf(multiBack), "manifest parse error (see log)");

    EXPECT_EQ(Settings().size(), before.size());
}

TEST_F(SparseDeviceCommandHandlerTest, ManifestWritingRequestsAreBounded) {
    using Limits = ConfigurationLimits;
    // Only the first device receives settings, so the number of devices and the number of settings
    // can be raised independently.
    auto multi = [](size_t devices, size_t settings, size_t valueBytes) {
        SerializeMultiDeviceConfiguration request;
        for (size_t i = 0; i < devices; ++i) {
            DeviceConfigurationData* device = request.add_devices();
            device->set_device_name("d" + std::to_string(i));
            device->set_device_label("");
            for (size_t j = 0; j < (i == 0 ? settings : 0); ++j) {
                cfg::ConfigurationSetting* setting = device->add_settings();
                setting->set_name("s" + std::to_string(j));
                SetValueOfBytes(*setting->mutable_value(), valueBytes);
            }
        }
        return request;
    };
    // Each refused case has a neighbour in the limits: 64 devices are accepted and 65 are not. The
    // text "the request has" separates the bound on the whole request from the one on a single
    // value.
    struct Case {
        const char* name;
        SerializeMultiDeviceConfiguration request;
        const char* refusal;  // part of the error text; null when accepted
    } cases[] = {
        {"20,000 devices", multi(20000, 0, 0), "20000 devices, more than 64"},
        {"one device too many", multi(Limits::kMaxDevicesPerRequest + 1, 0, 0), "devices, more than"},
        {"as many devices as allowed", multi(Limits::kMaxDevicesPerRequest, 1, 1), nullptr},
        {"too many settings", multi(1, Limits::kMaxSettingsPerRequest + 1, 1), "settings, more than"},
        {"a value too large", multi(1, 1, Limits::kMaxValueBytes + 1), "bytes, more than"},
        {"a request too large", multi(1, 20, Limits::kMaxValueBytes - 16), "the request has"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string error = ErrorOf(c.request);
        if (c.refusal == nullptr) {
            EXPECT_EQ(error, "");
        } else {
            EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
        }
    }

    SerializeDeviceConfiguration one;
    one.set_device_name("dev");
    one.set_device_label("");
    // The loop runs to the bound inclusive, which gives one setting too many; the values are tiny,
    // so their number is what is refused.
    for (size_t j = 0; j <= Limits::kMaxSettingsPerRequest; ++j) {
        cfg::ConfigurationSetting* setting = one.add_settings();
        setting->set_name("s" + std::to_string(j));
        setting->mutable_value()->set_int_value(1);
    }
    EXPECT_NE(ErrorOf(one).find("settings, more than"), std::string::npos);

    // Reading a manifest back is bounded the same way.
    std::string manifest = R"({"Manifests": [)";
    // Inclusive again: with a bound of 64 this writes d0 to d64, which makes the 65 devices named
    // in the expected error.
    for (size_t i = 0; i <= Limits::kMaxDevicesPerRequest; ++i) {
        manifest += std::string(i == 0 ? "" : ",") + R"({"ManifestType": "SparseDevice", "DeviceName": "d)" +
                    std::to_string(i) + R"(", "DeviceType": "Generic"})";
    }
    manifest += "]}";
    DeserializeMultiDeviceConfiguration read;
    read.set_manifest_text(manifest);
    EXPECT_NE(ErrorOf(read).find("65 devices, more than 64"), std::string::npos);
    // Blanks are no manifest, but the answer speaks of bytes and not of a parse error, so the size
    // of the text is what decides here.
    read.set_manifest_text(std::string(Limits::kMaxRequestBytes + 1, ' '));
    EXPECT_NE(ErrorOf(read).find("bytes, more than"), std::string::npos);
}

TEST_F(SparseDeviceCommandHandlerTest, RecordingPlaybackAndStatisticsHooks) {
    // The listener is set up before recording starts; otherwise the event could be sent before
    // anyone listens for it.
    AMessagePipeEventListener* events = m_client->Listen(m_hub.Addresses().events, "qv.hvx.DeviceEvent");
    ASSERT_NE(events, nullptr);
    StartRecording start;
    start.set_session_name("s");
    start.set_archive_path("p");
    StartRecording_Reply started;
    ASSERT_TRUE(Call(start, started));
    hvx::DeviceEvent relayed;
    ASSERT_TRUE(m_client->WaitForEvent(events, relayed));
    // The hub relays a device's event in an envelope: type_name says what it is and event_data
    // holds the encoded event, which is parsed in a second step.
    EXPECT_EQ(relayed.type_name(), "qv.sd.AddChannelsEvent");
    AddChannelsEvent added;
    ASSERT_TRUE(added.ParseFromString(relayed.event_data()));
    // The manifest lists two producer channels, but the shared buffer channel is left out of the
    // announcement.
    ASSERT_EQ(added.channels_size(), 1);
    EXPECT_EQ(added.channels(0).channel_name(), "count");
    EXPECT_EQ(added.channels(0).channel_type(), "Integer");

    StopRecording stop;
    stop.set_session_name("s");
    StopRecording_Reply stopped;
    ASSERT_TRUE(Call(stop, stopped));
    // False even after the StartRecording above: the generic device announces its channels but
    // does not report itself as recording.
    EXPECT_FALSE(stopped.was_recording());
    StopPlayback stopPlayback;
    stopPlayback.set_session_name("s");
    StopPlayback_Reply playbackStopped;
    ASSERT_TRUE(Call(stopPlayback, playbackStopped));
    EXPECT_FALSE(playbackStopped.was_playing());

    EnableAutomaticStatsCollection enable;
    enable.set_enable(false);
    EnableAutomaticStatsCollection_Reply enabled;
    ASSERT_TRUE(Call(enable, enabled));
    // Read straight from the device object; the reply has already arrived, so the request has been
    // handled.
    EXPECT_FALSE(m_device->Device().IsStatsEnabled());

    RefreshDevice_Reply refreshed;
    EXPECT_TRUE(Call(RefreshDevice(), refreshed));
}

TEST_F(SparseDeviceCommandHandlerTest, LogParametersAreReadAndApplied) {
    Logger& logger = Logger::Get();
    // The logger is shared by the whole process, so the device's change reaches the test's own
    // logger as well. The old verbosity is kept and put back at the end for the tests that follow.
    const int verbosity = logger.GetVerbosity();
    SetLogParameters set;
    // The option and its value are sent as two parameters, but come back joined as "-V4".
    set.add_parameters("-V");
    set.add_parameters("4");
    SetLogParameters_Reply setReply;
    ASSERT_TRUE(Call(set, setReply));
    EXPECT_EQ(logger.GetVerbosity(), 4);
    GetLogParameters_Reply parameters;
    ASSERT_TRUE(Call(GetLogParameters(), parameters));
    ASSERT_GE(parameters.parameters_size(), 1);
    // rfind with position 0 is a prefix test, so further text after "-V4" is allowed.
    EXPECT_EQ(parameters.parameters(0).rfind("-V4", 0), 0u) << parameters.parameters(0);

    // An option outside the table is passed over.
    SetLogParameters unknown;
    unknown.add_parameters("--no-such-option");
    EXPECT_EQ(ErrorOf(unknown), "");

    // A refused value: the error lines logged during the parse come back.
    SetLogParameters bad;
    bad.add_parameters("-V");
    bad.add_parameters("x");
    const std::string error = ErrorOf(bad);
    EXPECT_FALSE(error.empty());
    // The answer's text must also be found in the log as an error, which ties it to what the parse
    // reported.
    EXPECT_GE(CountLogged(error, kLogError), 1);

    logger.SetVerbosity(verbosity);
}

// Two devices apply options at once, each on its own thread: each parse
// runs alone and every answer fits its request.
TEST_F(SparseDeviceCommandHandlerTest, ConcurrentLogParameterRequestsDoNotMix) {
    const int verbosity = Logger::Get().GetVerbosity();
    const std::string otherName = UniqueName("generic");
    DeviceThread other(R"({"ManifestType": "SparseDevice", "DeviceType": "Generic", "UpdateHertz": 200,
                           "DeviceName": ")" + otherName + "\"}");
    ASSERT_TRUE(other.Ok());
    // Runs on a thread of its own with its own client and pipe, and sends the same request 25
    // times. `refused` selects the bad value "x" and the answer expected for it; `wrong` becomes
    // -1 if the device's address cannot be found.
    auto hammer = [this](const std::string& deviceName, bool refused, int& wrong) {
        HubClient client(m_hub.Addresses().request, kTimeoutMs);
        hvx::GetDeviceRequestReplyAddress where;
        where.set_device_name(deviceName);
        where.set_flag(false);
        hvx::GetDeviceRequestReplyAddress_Reply address;
        if (!client.Call(where, address)) {
            wrong = -1;
            return;
        }
        AMessagePipeRequestReply* pipe =
            client.Provider()->GetRequestReplyClient(MessageAddress::FromString(address.address()), "hammer");
        SetLogParameters request;
        request.add_parameters("-V");
        request.add_parameters(refused ? "x" : "3");
        for (int i = 0; i < 25; ++i) {
            SetLogParameters_Reply reply;
            hvx::Error error;
            // Three outcomes count as wrong: no answer, an error for the good value, and a normal
            // reply for the bad one. The last two would appear if the parses of the two devices
            // got mixed.
            if (!MessageUtils::SendReceive(pipe, request, reply, error, kTimeoutMs) || error.has_error() != refused) {
                ++wrong;
            }
        }
    };
    int wrongGood = 0;
    int wrongBad = 0;
    // std::ref is needed because std::thread copies its arguments. Each thread writes its own
    // counter, and the test reads them after the joins, so they need no lock.
    std::thread good(hammer, m_name, false, std::ref(wrongGood));
    std::thread bad(hammer, otherName, true, std::ref(wrongBad));
    good.join();
    bad.join();
    EXPECT_EQ(wrongGood, 0);
    EXPECT_EQ(wrongBad, 0);
    Logger::Get().SetVerbosity(verbosity);
}

TEST_F(SparseDeviceCommandHandlerTest, UpdateRateRefusesNonFiniteValuesAndRatesNoDeviceServes) {
    // `stored` is the rate expected after the request, and the rows build on each other. A refusal
    // keeps the rate of the row before: 1001.5 is refused and leaves 1001, while the first five
    // leave the manifest's 200. A request for 0 is accepted and stored as 1.
    struct Case {
        float requested;
        bool accepted;
        float stored;
    } cases[] = {
        {std::nanf(""), false, 200.0f},
        {-INFINITY, false, 200.0f},
        {2000.0f, false, 200.0f},
        {1e9f, false, 200.0f},
        {3.4e38f, false, 200.0f},
        {1001.0f, true, 1001.0f},
        {1001.5f, false, 1001.0f},
        {500.0f, true, 500.0f},
        // Last: at 1 Hz every further request waits for a pass.
        {0.0f, true, 1.0f},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.requested);
        SetDeviceMaximumUpdateRate request;
        request.set_maximum_update_rate(test.requested);
        EXPECT_EQ(ErrorOf(request).empty(), test.accepted);
        GetDeviceMaximumUpdateRate_Reply reply;
        ASSERT_TRUE(Call(GetDeviceMaximumUpdateRate(), reply));
        // Exact comparison works because the rates are whole numbers that a float holds exactly.
        // The rate is checked twice, as reported to a client and as held by the device.
        EXPECT_EQ(reply.maximum_update_rate(), test.stored);
        EXPECT_EQ(m_device->Device().GetUpdateHertz(), test.stored);
    }
}

// Requests reach the handlers decoded: one that does not decode is refused
// without acting, with the command's own Error where it has one and with
// qv.hvx.Error where it has none.
TEST_F(SparseDeviceCommandHandlerTest, UndecodableRequestsAreRefusedWithTheirError) {
    const bool statsEnabled = m_device->Device().IsStatsEnabled();
    EnableAutomaticStatsCollection_Error statsError;
    StopPlayback_Error playbackError;
    hvx::Error hubError;
    // The first two commands have an Error type of their own and the third does not, so the
    // returned type name shows which kind of error was chosen.
    EXPECT_EQ(CallWithoutPayload("qv.sd.EnableAutomaticStatsCollection", statsError),
              "qv.sd.EnableAutomaticStatsCollection.Error");
    EXPECT_EQ(CallWithoutPayload("qv.sd.StopPlayback", playbackError), "qv.sd.StopPlayback.Error");
    EXPECT_EQ(CallWithoutPayload("qv.sd.DeserializeDeviceConfiguration", hubError), "qv.hvx.Error");
    // The three errors share this text, followed by the full type name of the request that could
    // not be decoded.
    const std::string text = "failed to decode message: command type: ";
    EXPECT_EQ(statsError.error(), text + "qv.sd.EnableAutomaticStatsCollection");
    EXPECT_EQ(playbackError.error(), text + "qv.sd.StopPlayback");
    EXPECT_EQ(hubError.error(), text + "qv.sd.DeserializeDeviceConfiguration");
    EXPECT_EQ(m_device->Device().IsStatsEnabled(), statsEnabled);
}

TEST_F(SparseDeviceCommandHandlerTest, QuitDeviceRepliesAndMarksTheDeviceQuitting) {
    QuitDevice_Reply quit;
    ASSERT_TRUE(Call(QuitDevice(), quit));
    // The reply may reach us before the device thread has finished its pass.
    bool quitting = m_device->Device().IsQuitting();
    // Polls for up to 500 times 10 ms, about 5 seconds, and leaves as soon as the flag is seen.
    // Reading it stays valid after quitting because DeviceThread keeps the device until it is
    // destroyed itself.
    for (int tries = 0; tries < 500 && !quitting; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        quitting = m_device->Device().IsQuitting();
    }
    EXPECT_TRUE(quitting);
}

}  // namespace
}  // namespace qv::sd
