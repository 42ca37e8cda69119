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
    // The channel type name of the sample ("Integer", "Shared Buffer Data").
    virtual std::string GetTypeName() const = 0;
    virtual std::string GetDataType() const { return GetTypeName(); }
};

}  // namespace qv
