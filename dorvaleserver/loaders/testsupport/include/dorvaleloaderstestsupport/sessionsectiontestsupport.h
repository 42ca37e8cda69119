// Test helpers for session tests: a section run on a hand-written JSON
// document against a server, with the errors it recorded; a channel that
// hands a tracker the samples a test makes.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

#include <json/json.h>

#include <channels/channelobservertemplate.h>
#include <channels/protomessagedatatemplate.h>
#include <utils/jsonutils.h>
#include <virtualdevicedatatypes/channeldescriptor.h>

#include <dorvaleloaders/loaderhost.h>
#include <dorvaleloaders/loaderstate.h>
#include <dorvaleloaders/sessionloadcontext.h>

namespace qv::test {

struct SectionRun {
    bool result = false;
    // What the section recorded, one message per line.
    std::string errors;
};

using Section = std::function<bool(SessionLoadContext&)>;

// Runs section over the session document text (a JSON object) as a load of
// server would, with its own error record; stopped: the load had a stop
// request before the section started.
inline SectionRun RunSection(ILoaderHost& server, const std::string& text, const Section& section,
                             int handedness = SessionLoadContext::kRightHanded, bool stopped = false) {
    LoaderState errors("SessionSectionTest");
    ActiveLoad load(errors);
    if (stopped) {
        errors.StopLoading();
    }
    SessionLoadContext context;
    context.sessionPath = "test.session";
    context.server = &server;
    context.handedness = handedness;
    context.errors = &errors;
    context.load = &load;
    std::ostringstream parseErrors;
    EXPECT_TRUE(ParseJsonString(text, context.manifestRoot, parseErrors)) << parseErrors.str() << text;
    SectionRun run;
    run.result = section(context);
    run.errors = errors.TakeLoadErrors();
    return run;
}

// A state channel no hub feeds: Push hands the tracker observing it a
// sample, which it takes on its next update.
template <typename Event>
struct SampleSource {
    SampleSource() : descriptor("state", "Test", "state", "", false, true), observer(nullptr, nullptr, &descriptor) {}
    void Push(const Event& event) { observer.PushData(std::make_shared<ProtoMessageDataTemplate<Event>>(event)); }
    ChannelDescriptor descriptor;
    ChannelObserverTemplate<Event> observer;
};

}  // namespace qv::test
