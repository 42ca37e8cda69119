// The abstract base of every sparse device: its description record, the
// messaging objects its framework sets up, and the routing of received
// channel messages to observer channels.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include <messaging/amessagecontext.h>
#include <virtualdevicedatatypes/sparsedeviceinfo.h>

namespace qv {

class AChannelMessage;
class AMessageManager;
class AMessagePipeRequestReply;
class AMessageReader;
class Channel;

// Runs on its device's thread; nothing here locks. The messaging pointers
// are set by the derived framework and not owned; the description record is
// owned.
class ASparseDevice {
public:
    // A new record: name "UnknownSparseDevice", label "Unknown Device", the
    // kind given, both application ids 0.
    explicit ASparseDevice(SparseDeviceType type);
    // Takes ownership of the record; null gets a default record.
    explicit ASparseDevice(std::unique_ptr<SparseDeviceInfo> info);
    virtual ~ASparseDevice();
    ASparseDevice(const ASparseDevice&) = delete;
    ASparseDevice& operator=(const ASparseDevice&) = delete;

    // Mark the device started or stopped; true.
    virtual bool Start();
    virtual bool Stop();
    // One pass of the device's work.
    virtual bool Update() = 0;
    // Forgets the observer readers and the reported message types, leaving
    // only the hello event's type name among the latter. The framework adds
    // its channels' readers.
    virtual void CollectObserverChannels();
    // Moves out of pending, in order, the channel messages that the observer
    // channel takes: read by its listener, of its channel name (exactly; the
    // channel id is not compared) and of a type it accepts. The caller owns
    // the returned messages; the rest stay in pending, in order. A channel
    // that is no observer takes nothing.
    virtual std::vector<AChannelMessage*> FilterChannelMessages(Channel* channel, ReceivedMessages& pending);
    // Drops the device's channels.
    virtual void ClearChannels() = 0;

    int32_t GetDeviceId() const { return m_deviceId; }
    void SetDeviceId(int32_t id) { m_deviceId = id; }
    SparseDeviceInfo& GetInfo() { return *m_info; }
    const SparseDeviceInfo& GetInfo() const { return *m_info; }
    bool IsEnabled() const { return m_enabled; }
    bool IsStarted() const { return m_started; }
    bool IsInitializationReported() const { return m_initializationReported; }
    // Monotonic time of construction in nanoseconds.
    uint64_t GetCreationTimeNs() const { return m_creationTimeNs; }
    const std::vector<AMessageReader*>& GetObserverReaders() const { return m_observerReaders; }
    const std::unordered_set<std::string>& GetReportedMessageTypes() const { return m_reportedMessageTypes; }

protected:
    int32_t m_deviceId = 0;
    // The readers of the device's observer channels, not owned.
    std::vector<AMessageReader*> m_observerReaders;
    std::unique_ptr<SparseDeviceInfo> m_info;
    // Copied from the server registry's sender name, which stays empty.
    std::string m_registryName;
    AMessageManager* m_messageManager = nullptr;
    AMessageContext* m_messageContext = nullptr;
    AMessagePipeRequestReply* m_requestReplyServer = nullptr;
    bool m_enabled = true;
    bool m_started = false;
    bool m_initializationReported = false;
    uint64_t m_creationTimeNs;
    // Message types that need no report when no channel takes them.
    std::unordered_set<std::string> m_reportedMessageTypes;
};

}  // namespace qv
