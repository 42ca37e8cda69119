// The channel type name of every channel event message, and the sample that
// wraps one event message.
#pragma once

#include <memory>
#include <string>

#include "channels.pb.h"

#include <channels/idata.h>

namespace qv {

// ChannelTypeName<T>::kValue: the channel type name that carries event T. The
// same text keys the channel factory's registrar and is what the samples of T
// report as their type name.
template <typename T>
struct ChannelTypeName;

#define QV_CHANNEL_TYPE_NAME(Event, Name)              \
    template <>                                       \
    struct ChannelTypeName<qv::ch::Event> {           \
        static constexpr const char* kValue = Name;   \
    }

QV_CHANNEL_TYPE_NAME(IntegerChannelDataEvent, "Integer");
QV_CHANNEL_TYPE_NAME(TimestampChannelDataEvent, "Timestamp");
QV_CHANNEL_TYPE_NAME(Vec3ChannelDataEvent, "Vec3");
QV_CHANNEL_TYPE_NAME(QuatChannelDataEvent, "Quat");
QV_CHANNEL_TYPE_NAME(TransformChannelDataEvent, "Transform");
QV_CHANNEL_TYPE_NAME(IndexedTransformChannelDataEvent, "Indexed Transform");
QV_CHANNEL_TYPE_NAME(AudioBufferChannelDataEvent, "Audio Buffer Data");
QV_CHANNEL_TYPE_NAME(AudioOutputStatusChannelDataEvent, "Audio Output Status");
QV_CHANNEL_TYPE_NAME(SharedBufferChannelDataUpdatedEvent, "Shared Buffer Data");
QV_CHANNEL_TYPE_NAME(HeadTrackingStateDataEvent, "Head Tracking State");
QV_CHANNEL_TYPE_NAME(GraphicsContractChannelDataEvent, "Graphics Contract");
QV_CHANNEL_TYPE_NAME(EyeTrackingStateDataEvent, "Eye Tracking State");
QV_CHANNEL_TYPE_NAME(HandTrackingKeypointDataEvent, "Hand Tracking Keypoint Data");
QV_CHANNEL_TYPE_NAME(HandTrackingDataEvent, "Hand Tracking Data");
QV_CHANNEL_TYPE_NAME(InputControllerDataEvent, "Input Controller");
QV_CHANNEL_TYPE_NAME(LifecycleDataEvent, "Lifecycle Event");
QV_CHANNEL_TYPE_NAME(FeatureChannelDataEvent, "Feature");
QV_CHANNEL_TYPE_NAME(ImageTargetResultDataEvent, "Image Target Result");
QV_CHANNEL_TYPE_NAME(RaycastResultsDataEvent, "Raycast Results");
QV_CHANNEL_TYPE_NAME(MeshDataEvent, "Mesh");
QV_CHANNEL_TYPE_NAME(MeshInfoDataEvent, "Mesh Info");
QV_CHANNEL_TYPE_NAME(PlaneDataEvent, "Planes");
QV_CHANNEL_TYPE_NAME(PcfDataEvent, "Pcf");
QV_CHANNEL_TYPE_NAME(ControllerSystemStateDataEvent, "Controller System State");
QV_CHANNEL_TYPE_NAME(KeyboardDataEvent, "Keyboard Data");

#undef QV_CHANNEL_TYPE_NAME

// The wire type name of event T ("qv.ch.IntegerChannelDataEvent").
template <typename T>
const std::string& EventTypeName() {
    static const std::string name = T::default_instance().GetTypeName();
    return name;
}

// A sample holding one event message by value. Publishing code fills event
// before it publishes the sample; nobody changes it afterwards.
template <typename T>
class ProtoMessageDataTemplate : public IData {
public:
    static constexpr const char* kChannelTypeName = ChannelTypeName<T>::kValue;

    ProtoMessageDataTemplate() = default;
    explicit ProtoMessageDataTemplate(T message) : event(std::move(message)) {}

    std::unique_ptr<google::protobuf::MessageLite> CreateMessage() const override {
        return std::make_unique<T>(event);
    }
    const google::protobuf::MessageLite* GetMessage() const override { return &event; }
    std::string GetTypeName() const override { return kChannelTypeName; }

    T event;
};

}  // namespace qv
