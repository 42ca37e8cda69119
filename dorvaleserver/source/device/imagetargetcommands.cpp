// DorvaleServerCommandHandler: adding, removing and listing the scene's
// image targets through the image-tracking feature provider.
#include <dorvaleserver/device/dorvaleservercommandhandler.h>

#include <cstdint>
#include <memory>
#include <set>

#include "dorvale.pb.h"

#include <dorvaleserver/host/commandhost.h>
#include <dorvaleserver/featureproviders/dorvaleimagetrackingfeatureprovider.h>

#include "commandsupport.h"

namespace qv {

// Each handler fetches the image-tracking provider from the host on every call, forwards one
// operation to it and turns the outcome into a reply or an error. Adding and removing treat an
// absent provider as a failure, while listing treats it as an empty set. The two that change the
// targets request a refresh after the provider has reported success and before they answer.
bool DorvaleServerCommandHandler::OnAddImageTarget(ICommandHost& server, const sd::AddImageTarget& request) {
    QV_TRACE_COMMAND();
    std::shared_ptr<DorvaleImageTrackingFeatureProvider> provider = server.GetImageTrackingFeatureProvider();
    uint64_t handle = 0;
    // The null test comes first, so an absent provider is never called. The handle is filled
    // through the reference, and its initial 0 is not sent on failure.
    if (!provider || !provider->AddImageTarget(handle)) {
        return AnswerError(request.GetTypeName(), "Failed to add image target");
    }
    server.RequestRefresh();
    sd::AddImageTarget::Reply reply;
    reply.set_handle(handle);
    return Answer(reply);
}

bool DorvaleServerCommandHandler::OnRemoveImageTarget(ICommandHost& server, const sd::RemoveImageTarget& request) {
    QV_TRACE_COMMAND();
    std::shared_ptr<DorvaleImageTrackingFeatureProvider> provider = server.GetImageTrackingFeatureProvider();
    if (!provider || !provider->RemoveImageTarget(request.handle())) {
        return AnswerError(request.GetTypeName(), "Failed to remove image target");
    }
    server.RequestRefresh();
    return Answer(sd::RemoveImageTarget::Reply());
}

bool DorvaleServerCommandHandler::OnGetAllImageTargets(ICommandHost& server, const sd::GetAllImageTargets&) {
    QV_TRACE_COMMAND();
    sd::GetAllImageTargets::Reply reply;
    // Without a provider the client gets a normal reply with no handles.
    if (std::shared_ptr<DorvaleImageTrackingFeatureProvider> provider = server.GetImageTrackingFeatureProvider()) {
        for (uint64_t handle : provider->GetImageTargetHandles()) {
            reply.add_handles(handle);
        }
    }
    return Answer(reply);
}

}  // namespace qv
