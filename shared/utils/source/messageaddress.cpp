// MessageAddress text conversions and the ephemeral-port probe.
#include <utils/messageaddress.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <logging/logger.h>
#include <systemcalls/owneddescriptor.h>
#include <utils/osutils.h>

namespace {

constexpr const char* kKindTexts[] = {"NONE", "LOOPBACK", "SOCKET", "IPC"};

}  // namespace

MessageAddress MessageAddress::WithName(const std::string& logicalName) const {
    return MessageAddress(kind, address, logicalName);
}

MessageAddress MessageAddress::FromString(const std::string& text) {
    size_t colon = text.find(':');
    if (colon == std::string::npos) {
        return MessageAddress();
    }
    std::string kindText = text.substr(0, colon);
    int kindValue = -1;
    for (int i = 0; i < 4; ++i) {
        if (kindText == kKindTexts[i]) {
            kindValue = i;
            break;
        }
    }
    if (kindValue < 0) {
        LOG_ERROR("Invalid MessageAddress: %s", text.c_str());
        return MessageAddress();
    }
    size_t question = text.find('?', colon);
    std::string addressText;
    std::string nameText;
    if (question == std::string::npos) {
        addressText = text.substr(colon + 1);
    } else {
        addressText = text.substr(colon + 1, question - colon - 1);
        nameText = text.substr(question + 1);
    }
    return MessageAddress(static_cast<Kind>(kindValue), addressText, nameText);
}

std::string MessageAddress::ToString() const {
    std::string text = kind >= NONE && kind <= IPC ? kKindTexts[kind] : std::to_string(static_cast<int32_t>(kind));
    text += ':';
    text += address;
    if (!name.empty()) {
        text += '?';
        text += name;
    }
    return text;
}

int MessageAddress::GetPort() const {
    if (kind != SOCKET || !name.empty()) {
        return -1;
    }
    size_t colon = address.rfind(':');
    if (colon == std::string::npos) {
        return -1;
    }
    return atoi(address.c_str() + colon + 1);
}

namespace qv {

bool GetEphemeralPort(int* port) {
    *port = 0;
    const OwnedDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        LOG_ERROR("%s failed to allocate ephemeral port: %s", GetExecutableName().c_str(),
                  GetSystemErrorText(GetLastSocketError()).c_str());
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = inet_addr("127.0.0.1");
    address.sin_port = 0;
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        int error = GetLastSocketError();
        LOG_ERROR("bind() error : %d", error);
        return false;
    }
    socklen_t length = sizeof(address);
    int result = ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&address), &length);
    int error = GetLastSocketError();
    if (result != 0) {
        LOG_ERROR("getsockname() error : %s", GetSystemErrorText(error).c_str());
        return false;
    }
    *port = ntohs(address.sin_port);
    return true;
}

}  // namespace qv
