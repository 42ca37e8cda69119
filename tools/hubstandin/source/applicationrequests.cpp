// The device-application requests.
#include "hvxevents.pb.h"
#include "hvxrequests.pb.h"

#include "hubcore.h"
#include "hublog.h"

namespace standin {

namespace {

// Answers the requests about device applications: registering, reporting initialized,
// unregistering and the two listings. The handlers that concern a known application look up or
// change its record in core.devices, then fill the Answer with a reply or an error and, after a
// change, an event. Describe turns a record into the description that the registered event, the
// started event and the listing share, so the three agree. The handlers hold core by reference, so
// it has to outlive the table.
void Describe(const ApplicationRecord& application, qv::descriptors::data::DeviceApplicationDescription& description) {
    description.set_application_name(application.name);
    description.set_application_label(application.label);
    description.set_flag_4(false);
    description.set_flag_5(false);
    description.set_flag_6(false);
    description.set_process_id(application.processId);
    description.set_flag_8(false);
    description.set_text_9("");
}

}  // namespace

void AddApplicationRequests(RequestTable& table, HubCore& core) {
    using namespace qv::hvx;

    table.Add<RegisterDeviceApplication>([&core](const RegisterDeviceApplication& request, Answer& answer) {
        // The hook is read for each request, so a test can change the answer between two
        // registrations. The refusing cases return before AddApplication, so they store no record
        // and add no event.
        switch (core.hooks.applicationRefusal.load()) {
            case ApplicationRefusal::kError:
                answer.Fail<RegisterDeviceApplication_Error>("application registration refused");
                return;
            case ApplicationRefusal::kZeroId:
                answer.Reply<RegisterDeviceApplication_Reply>().set_application_id(0);
                return;
            case ApplicationRefusal::kOther:
                answer.Reply<GetDeviceApplicationInfos_Reply>();
                return;
            case ApplicationRefusal::kNone:
                break;
        }
        ApplicationRecord* application =
            core.devices.AddApplication(request.application_name(), request.application_label(), request.process_id());
        if (application == nullptr) {
            answer.Fail<RegisterDeviceApplication_Error>("no application id left");
            return;
        }
        answer.Reply<RegisterDeviceApplication_Reply>().set_application_id(application->id);
        auto& event = answer.Event<DeviceApplicationRegisteredEvent>();
        event.set_application_id(application->id);
        Describe(*application, *event.mutable_description());
        HUB_LOG_INFO("application %s registered (id %u)", application->name.c_str(), application->id);
    });

    table.Add<ReportDeviceApplicationInitialized>(
        [&core](const ReportDeviceApplicationInitialized& request, Answer& answer) {
            ApplicationRecord* application = core.devices.FindApplication(request.application_id());
            if (application == nullptr) {
                answer.Fail<ReportDeviceApplicationInitialized_Error>("unknown application id " +
                                                                      std::to_string(request.application_id()));
                return;
            }
            // Set whatever its old value was: a second report for the same id is answered the same
            // way and adds another DeviceApplicationStartedEvent.
            application->initialized = true;
            answer.Reply<ReportDeviceApplicationInitialized_Reply>();
            auto& event = answer.Event<DeviceApplicationStartedEvent>();
            event.set_application_id(application->id);
            Describe(*application, *event.mutable_description());
        });

    table.Add<UnregisterDeviceApplication>([&core](const UnregisterDeviceApplication& request, Answer& answer) {
        // The result of the removal decides the answer, so an id that was not removed gets an
        // error and no unregistered event.
        if (!core.devices.RemoveApplication(request.application_id())) {
            answer.Error("unknown application id " + std::to_string(request.application_id()));
            return;
        }
        answer.Reply<UnregisterDeviceApplication_Reply>();
        // The id comes from the request because the record has been removed by now; for the same
        // reason this event carries no description.
        answer.Event<DeviceApplicationUnregisteredEvent>().set_application_id(request.application_id());
        HUB_LOG_INFO("application id %u unregistered", request.application_id());
    });

    table.Add<GetDeviceApplicationInfos>([&core](const GetDeviceApplicationInfos&, Answer& answer) {
        auto& reply = answer.Reply<GetDeviceApplicationInfos_Reply>();
        // Applications that have not yet reported themselves initialized are listed too; the
        // initialized field tells them apart.
        for (const auto& [id, application] : core.devices.GetApplications()) {
            auto* info = reply.add_application_infos();
            info->set_application_id(id);
            Describe(application, *info->mutable_description());
            info->set_initialized(application.initialized);
            for (int32_t deviceId : application.deviceIds) {
                info->add_device_ids(deviceId);
            }
        }
    });

    // The stand-in starts no applications of its own.
    table.Add<GetAvailableDeviceApplications>([](const GetAvailableDeviceApplications&, Answer& answer) {
        // An empty reply rather than an error: the client sees a valid list with no entries.
        answer.Reply<GetAvailableDeviceApplications_Reply>();
    });
}

}  // namespace standin
