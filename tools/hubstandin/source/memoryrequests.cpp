// The shared-memory requests.
#include "hvxevents.pb.h"
#include "hvxrequests.pb.h"

#include "hubcore.h"

namespace standin {

namespace {

// Shared by the resize, set and clear handlers. The event copies the block's state at the moment
// of the call, so call it only after the service has applied the change. It carries either the
// configuration or the not_portable mark, one of the two.
void AddChangedEvent(const MemoryBlock& block, Answer& answer) {
    auto& event = answer.Event<qv::hvx::ServerSharedMemoryChangedEvent>();
    event.set_name(block.name);
    event.set_size(block.size);
    event.set_resizable(block.resizable);
    if (block.configuration) {
        *event.mutable_portable_configuration() = *block.configuration;
    } else {
        event.set_not_portable(true);
    }
}

}  // namespace

// The handlers keep a reference to core, so core must outlive the table. A failed service call
// leaves an error as the reply and adds no event; the text comes from the service through the
// error string.
void AddMemoryRequests(RequestTable& table, HubCore& core) {
    using namespace qv::hvx;

    table.Add<CreateServerSharedMemory>([&core](const CreateServerSharedMemory& request, Answer& answer) {
        std::string error;
        if (!core.memory.Create(request.name(), request.size(), request.resizable(), error)) {
            answer.Error(error);
            return;
        }
        // Find cannot return null here, because Create has just stored the block under this name
        // and the table runs on the hub's thread only. The handlers below that dereference Find
        // rely on the same order.
        const MemoryBlock& block = *core.memory.Find(request.name());
        auto& reply = answer.Reply<CreateServerSharedMemory_Reply>();
        reply.set_memory_name(block.memoryName);
        reply.set_generation_name(block.generationName);
        reply.set_mutex_name(block.mutexName);
        reply.set_size(block.size);
        reply.set_resizable(block.resizable);
        answer.Event<ServerSharedMemoryCreatedEvent>().set_name(block.name);
    });

    // Always a Reply: a missing block is found false with empty fields.
    table.Add<FindServerSharedMemory>([&core](const FindServerSharedMemory& request, Answer& answer) {
        // Handle turns a reply that lacks a required field into an error, so the fields are filled
        // for a missing block too.
        auto& reply = answer.Reply<FindServerSharedMemory_Reply>();
        const MemoryBlock* block = core.memory.Find(request.name());
        reply.set_found(block != nullptr);
        reply.set_memory_name(block != nullptr ? block->memoryName : "");
        reply.set_generation_name(block != nullptr ? block->generationName : "");
        reply.set_mutex_name(block != nullptr ? block->mutexName : "");
        reply.set_size(block != nullptr ? block->size : 0);
        reply.set_resizable(block != nullptr && block->resizable);
        // A missing block and a block without a configuration both end up as not_portable; only
        // the found field tells them apart.
        if (block != nullptr && block->configuration) {
            *reply.mutable_portable_configuration() = *block->configuration;
        } else {
            reply.set_not_portable(true);
        }
    });

    table.Add<ResizeServerSharedMemory>([&core](const ResizeServerSharedMemory& request, Answer& answer) {
        std::string error;
        if (!core.memory.Resize(request.name(), request.size(), error)) {
            answer.Error(error);
            return;
        }
        // Looked up after Resize, so memoryName and size are the new ones, while the generation
        // and mutex names are still those given out by Create.
        const MemoryBlock& block = *core.memory.Find(request.name());
        auto& reply = answer.Reply<ResizeServerSharedMemory_Reply>();
        reply.set_memory_name(block.memoryName);
        reply.set_generation_name(block.generationName);
        reply.set_mutex_name(block.mutexName);
        reply.set_size(block.size);
        // The event names the block, not its memory object; the new object name travels in the
        // reply above or in a later find.
        AddChangedEvent(block, answer);
    });

    table.Add<DeleteServerSharedMemory>([&core](const DeleteServerSharedMemory& request, Answer& answer) {
        std::string error;
        if (!core.memory.Delete(request.name(), error)) {
            answer.Error(error);
            return;
        }
        answer.Reply<DeleteServerSharedMemory_Reply>();
        // The name comes from the request because the block no longer exists at this point.
        answer.Event<ServerSharedMemoryDeletedEvent>().set_name(request.name());
    });

    table.Add<SetPortableSharedMemoryConfiguration>(
        [&core](const SetPortableSharedMemoryConfiguration& request, Answer& answer) {
            std::string error;
            // The service copies the configuration, so a pointer into the request is enough.
            if (!core.memory.SetConfiguration(request.name(), &request.configuration(), error)) {
                answer.Error(error);
                return;
            }
            answer.Reply<SetPortableSharedMemoryConfiguration_Reply>();
            AddChangedEvent(*core.memory.Find(request.name()), answer);
        });

    table.Add<ClearPortableSharedMemoryConfiguration>(
        [&core](const ClearPortableSharedMemoryConfiguration& request, Answer& answer) {
            std::string error;
            // A null configuration means clear. A block that had none also succeeds and still
            // publishes the changed event.
            if (!core.memory.SetConfiguration(request.name(), nullptr, error)) {
                answer.Error(error);
                return;
            }
            answer.Reply<ClearPortableSharedMemoryConfiguration_Reply>();
            AddChangedEvent(*core.memory.Find(request.name()), answer);
        });

    table.Add<GetPortableSharedMemoryConfiguration>(
        [&core](const GetPortableSharedMemoryConfiguration& request, Answer& answer) {
            // Three outcomes: an unknown name is an error, a stored configuration is copied into
            // the reply, and a block without one gets the NotPortable message as a regular reply.
            const MemoryBlock* block = core.memory.Find(request.name());
            if (block == nullptr) {
                answer.Error("no shared memory " + request.name());
            } else if (block->configuration) {
                *answer.Reply<GetPortableSharedMemoryConfiguration_Reply>().mutable_configuration() =
                    *block->configuration;
            } else {
                answer.Reply<GetPortableSharedMemoryConfiguration_NotPortable>();
            }
        });
}

}  // namespace standin
