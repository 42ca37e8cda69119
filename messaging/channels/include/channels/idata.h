// One channel sample, shared read-only between producer, queues and readers.
#pragma once

#include <memory>
#include <string>

#include <google/protobuf/message_lite.h>

namespace qv {

// A sample does not change once it is published or queued, so holders on
// any thread read it without a lock.
class IData {
public:
    virtual ~IData() = default;

    // A new event message holding the sample.
    virtual std::unique_ptr<google::protobuf::MessageLite> CreateMessage() const = 0;
    // The event message the sample holds, when it holds one: sending reads it
    // in place instead of copying it. Valid while the sample lives; null when
    // the sample builds its message on demand.
    virtual const google::protobuf::MessageLite* GetMessage() const { return nullptr; }
    // The channel type name of the sample ("Integer", "Shared Buffer Data").
    virtual std::string GetTypeName() const = 0;
    virtual std::string GetDataType() const { return GetTypeName(); }
};

}  // namespace qv
