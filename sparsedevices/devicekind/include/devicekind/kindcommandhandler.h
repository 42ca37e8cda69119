// The command handler base of a device kind: a typed pointer to its device
// and the registration of the kind's commands under the kind's handler index.
#pragma once

#include <devicekind/kindrequestvalues.h>
#include <sparsedevice/asparsedevicecommandhandler.h>
#include <sparsedevice/sparsedevice.h>

namespace qv::sd {

// Device is the kind's SparseDevice subclass. The device makes or is given
// the handler, stores it at kDeviceKindCommandHandlerIndex (which calls
// SetDevice) and owns it. Everything but construction runs on the device's
// thread.
//
// A kind's command goes in with one line in RegisterHandlers:
//
//     RegisterKindCommand<sd::HeadposeGetMode>(commandIndex, &HeadposeCommandHandler::OnHeadposeGetMode);
//
// Its handler takes the decoded request; a request that does not decode
// whole, or whose values the kinds' value policy refuses
// (AdmitKindRequestValues), is answered with an error before it (see
// devicekinds.h), and a quaternion in it arrives normalised. A handler
// base whose commands the server answers makes each one virtual with the
// default answer NotImplemented("On<Command>"); the registration binds
// through the virtual table, so the server's override runs.
template <typename Device>
class DeviceKindCommandHandler : public ASparseDeviceCommandHandler {
public:
    // Keeps the typed pointer (null when device is of another kind), then
    // the base's.
    void SetDevice(SparseDevice* device) override {
        m_kindDevice = dynamic_cast<Device*>(device);
        ASparseDeviceCommandHandler::SetDevice(device);
    }
    // Null until SetDevice; not owned.
    Device* GetKindDevice() const { return m_kindDevice; }

protected:
    // Every command of a kind passes the kinds' value policy.
    std::string AdmitRequest(google::protobuf::MessageLite& request) override {
        return AdmitKindRequestValues(request);
    }

    template <ProtoMessage Request, typename Handler>
    void RegisterKindCommand(CommandIndex& commandIndex, bool (Handler::*method)(const Request&)) {
        RegisterCommand<Request>(commandIndex, kDeviceKindCommandHandlerIndex, method);
    }

private:
    Device* m_kindDevice = nullptr;
};

}  // namespace qv::sd
