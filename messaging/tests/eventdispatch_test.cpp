// Event queue, dispatcher and monitor.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "hvx.pb.h"

#include <messaging/amessagepipeprovider.h>
#include <messaging/eventdispatcher.h>
#include <messaging/eventmonitor.h>
#include <messaging/eventqueue.h>
#include <messaging/messageutils.h>

#include "testsupport.h"
#include "zmqmessagingimpl.h"

namespace qv {
namespace {

using test::LogCapture;

// Exercises the path of an event from a queue through the dispatcher to its handlers, and the
// monitor that fills such a queue from a listener. Events are matched by their type name; the
// channel id serves as a serial number by which the tests tell them apart and check their order.
// The dispatcher and queue tests run on local objects alone, while the monitor test sends real
// messages through a pipe and therefore has to wait until its subscription works.
std::unique_ptr<AMessage> Event(const std::string& typeName, int32_t id = 0) {
    auto event = std::make_unique<ZMQChannelMessage>();
    event->SetTypeName(typeName);
    event->SetChannelId(id);
    return event;
}

// Needs a non-null event that is an AChannelMessage, as those built by Event are.
int32_t IdOf(const AMessage* event) { return dynamic_cast<const AChannelMessage*>(event)->GetChannelId(); }

// A handler that returns false makes the overall result false but does not stop the later ones,
// which run in order of registration.
TEST(EventDispatcherTest, EveryHandlerRunsAndResultsAreAnded) {
    EventDispatcher dispatcher(nullptr);
    std::vector<int> calls;
    // The comma operator records the call and then returns the value after it.
    dispatcher.RegisterHandler("A", [&](AMessage*) { return calls.push_back(1), true; });
    dispatcher.RegisterHandler("A", [&](AMessage*) { return calls.push_back(2), false; });
    dispatcher.RegisterHandler("A", [&](AMessage*) { return calls.push_back(3), true; });
    auto event = Event("A");
    EXPECT_FALSE(dispatcher.DispatchEvent(event.get()));
    EXPECT_EQ(calls, (std::vector<int>{1, 2, 3}));
    auto unknown = Event("B");
    // With no handler for the type nothing can fail, so the result is true.
    EXPECT_TRUE(dispatcher.DispatchEvent(unknown.get()));
}

TEST(EventDispatcherTest, UnregisterRemovesOneEntry) {
    EventDispatcher dispatcher(nullptr);
    int calls = 0;
    // Held by a shared pointer so that the same handler object can be registered twice and later
    // be named for removal.
    auto handler = std::make_shared<EventHandler>([&](AMessage*) { return ++calls, true; });
    dispatcher.RegisterHandler("A", handler);
    EventHandlerRegistration registration = dispatcher.RegisterHandler("A", handler);
    dispatcher.UnregisterHandler(registration);
    // A different handler object matches no entry, and an unregistered type has none; both calls
    // must leave the remaining entry alone.
    dispatcher.UnregisterHandler("A", std::make_shared<EventHandler>());
    dispatcher.UnregisterHandler("missing", handler);
    auto event = Event("A");
    dispatcher.DispatchEvent(event.get());
    // Two registrations less one removal leave a single call.
    EXPECT_EQ(calls, 1);
}

TEST(EventDispatcherTest, HandlersMayChangeTheHandlersWhileDispatching) {
    EventDispatcher dispatcher(nullptr);
    std::vector<std::string> calls;
    // Declared before the lambda that captures it, because the registration exists only once
    // RegisterHandler has returned.
    EventHandlerRegistration self;
    // Unregisters itself and adds two handlers, to its own type and another.
    self = dispatcher.RegisterHandler("A", [&](AMessage*) {
        calls.push_back("self");
        // The lambda goes on using its captures after this call, so the dispatcher has to keep the
        // handler alive until it returns.
        dispatcher.UnregisterHandler(self);
        dispatcher.RegisterHandler("A", [&](AMessage*) { return calls.push_back("added"), true; });
        dispatcher.RegisterHandler("C", [&](AMessage*) { return true; });
        return true;
    });
    dispatcher.RegisterHandler("A", [&](AMessage*) { return calls.push_back("second"), true; });
    auto event = Event("A");
    EXPECT_TRUE(dispatcher.DispatchEvent(event.get()));
    // A dispatch works with the handlers present at its start: removing the first does not skip
    // the second, and the added one waits for the next event.
    EXPECT_EQ(calls, (std::vector<std::string>{"self", "second"}));
    calls.clear();
    EXPECT_TRUE(dispatcher.DispatchEvent(event.get()));
    EXPECT_EQ(calls, (std::vector<std::string>{"second", "added"}));
}

TEST(EventDispatcherTest, ProcessEventsTakesOnlyKnownTypes) {
    EventDispatcher dispatcher(nullptr);
    std::vector<int32_t> seen;
    // Fails for id 2 alone, so that seeing 3 proves that processing goes on after a failure.
    dispatcher.RegisterHandler("A", [&](AMessage* event) { return seen.push_back(IdOf(event)), IdOf(event) != 2; });
    EventQueue queue;
    for (int32_t id : {1, 2, 3}) {
        queue.QueueEvent(Event("A", id));
    }
    queue.QueueEvent(Event("Unknown", 9));
    LogCapture log;
    EXPECT_FALSE(dispatcher.ProcessEvents(queue));
    EXPECT_EQ(seen, (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(log.Count("Failed to process event message A", kLogError), 1);
    // An event without a handler stays queued for someone else to take.
    EXPECT_EQ(IdOf(queue.TakeNextEvent("Unknown").get()), 9);
    // The failed event was removed too and is not retried, so a second pass finds nothing to fail.
    EXPECT_TRUE(dispatcher.ProcessEvents(queue));
}

TEST(EventQueueTest, TakeOperations) {
    EventQueue queue;
    queue.QueueEvent(Event("A", 1));
    queue.QueueEvent(Event("A", 2));
    // A null event is ignored: neither the take below nor the later take of any type comes across
    // it.
    queue.QueueEvent(nullptr);
    std::list<EventPtr> taken;
    {
        // Captures at verbose level, since the message about taking events is logged there.
        LogCapture log(kLogVerbose);
        queue.TakeAllEvents(taken, "A");
        ASSERT_EQ(taken.size(), 2u);
        EXPECT_EQ(IdOf(taken.front().get()), 1);
        EXPECT_EQ(log.Count("Taking 2 A events", kLogVerbose), 1);
        log.Clear();
        // The list is replaced and not appended to: the two events from before are gone, and an
        // empty take logs nothing.
        queue.TakeAllEvents(taken, "A");
        EXPECT_TRUE(taken.empty());
        EXPECT_TRUE(log.Entries().empty());
    }
    // An empty type name means any type; null reports an empty queue.
    EXPECT_EQ(queue.TakeNextEvent(""), nullptr);
    queue.QueueEvent(Event("B", 5));
    queue.QueueEvent(Event("B", 6));
    EXPECT_EQ(IdOf(queue.TakeNextEvent("").get()), 5);
    queue.TakeAllEvents(taken, "");
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(IdOf(taken.front().get()), 6);
    queue.QueueEvent(Event("C"));
    queue.Clear();
    EXPECT_EQ(queue.TakeNextEvent(""), nullptr);
}

TEST(EventMonitorTest, WaitsForTheFirstEventOfAType) {
    AMessageContext* context = test::NewContext();
    ASSERT_NE(context, nullptr);
    AMessagePipeProvider* provider = context->GetPipeProvider();
    const MessageAddress address = test::UniqueLoopbackAddress("events");
    AMessagePipeEventSender* sender = provider->GetEventSender(address, "", false);
    AMessagePipeEventListener* listener = provider->GetEventListener(address, "", true);
    ASSERT_TRUE(sender && listener && listener->Subscribe(""));
    EventMonitor monitor(listener);

    // With a timeout of 0 the call only looks and returns null at once.
    EXPECT_EQ(monitor.WaitForEvent("qv.hvx.ServerHeartbeat", 0), nullptr);
    hvx::ServerHeartbeat beat;
    beat.set_text("beat");
    hvx::Empty other;
    // Until the subscription is through; then the wait takes the heartbeat
    // and leaves the other type queued.
    ASSERT_TRUE(test::RetryUntilDelivered(
        [&] {
            // The other type goes first, so the wait has to get past it to reach the heartbeat.
            MessageUtils::SendEvent(sender, 1, "", other, kWaitForeverMs);
            MessageUtils::SendEvent(sender, 2, "", beat, kWaitForeverMs);
        },
        [&] { return monitor.WaitForEvent("qv.hvx.ServerHeartbeat", 0) != nullptr; }));
    ASSERT_TRUE(MessageUtils::SendEvent(sender, 1, "", other, kWaitForeverMs));
    ASSERT_TRUE(MessageUtils::SendEvent(sender, 2, "", beat, kWaitForeverMs));
    EventPtr waited = monitor.WaitForEvent("qv.hvx.ServerHeartbeat", 5000);
    ASSERT_NE(waited, nullptr);
    EXPECT_EQ(IdOf(waited.get()), 2);
    // Earlier rounds may have left more of these queued, but they all carry id 1, so the check
    // holds for whichever comes first.
    EventPtr queued = monitor.GetQueue().TakeNextEvent("qv.hvx.Empty");
    ASSERT_NE(queued, nullptr);
    EXPECT_EQ(IdOf(queued.get()), 1);
    EXPECT_TRUE(monitor.ConsumeEvents(0));

    // Invalidating the pipes must end waits without a time limit; otherwise the next two calls
    // would hang.
    provider->InvalidatePipes();
    EXPECT_FALSE(monitor.ConsumeEvents(kWaitForeverMs));
    EXPECT_EQ(monitor.WaitForEvent("qv.hvx.ServerHeartbeat", kWaitForeverMs), nullptr);
}

}  // namespace
}  // namespace qv
