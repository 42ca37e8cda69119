// The hub connection of a shared-buffer channel endpoint.
#pragma once

#include <cstdint>
#include <string>

namespace qv {

class AMessagePipeRequestReply;

// A request/reply client to the process's hub (the message manager's server
// address), named by the channel's name followed by its id in decimal. The
// endpoints ask for it while they are built, before the hub assigned the id,
// so the name ends in "0". The pipe belongs to the address's pipe provider;
// null when there is none (already logged).
AMessagePipeRequestReply* CreateSharedBufferHubClient(const std::string& channelName, int32_t channelId);

}  // namespace qv
