// MessageAddress text conversions, the ephemeral-port probe and the probe of
// a TCP address.
#include <utils/messageaddress.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>

#include <logging/logger.h>
#include <systemcalls/interruptedcall.h>
#include <systemcalls/owneddescriptor.h>
#include <utils/osutils.h>

namespace {

// Addresses travel as KIND:address?name text, which is split at the first colon and the first
// question mark after it and joined again in the same order. Kind values double as indexes into
// this table for both directions, so its order has to match the enum. The two socket functions
// work on live sockets: one lets the kernel choose a loopback port, the other resolves a host and
// tries its addresses in turn under one shared deadline.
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
    // The search starts at the kind's colon, and everything after the first question mark is the
    // name, even further question marks.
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
    // A kind outside the table is written as its number, which keeps the index in bounds;
    // FromString does not accept such text back.
    std::string text = kind >= NONE && kind <= IPC ? kKindTexts[kind] : std::to_string(static_cast<int32_t>(kind));
    text += ':';
    text += address;
    if (!name.empty()) {
        text += '?';
        text += name;
    }
    return text;
}

// Returns -1 for another kind, for an address carrying a name, or when there is no colon. The last
// colon counts, so [::1]:80 gives 80.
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
    // Port 0 asks the kernel to pick a free port during bind; getsockname then reads the choice
    // back.
    address.sin_port = 0;
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        int error = GetLastSocketError();
        LOG_ERROR("bind() error : %d", error);
        return false;
    }
    socklen_t length = sizeof(address);
    int result = ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&address), &length);
    // Saved at once, before later calls can overwrite the thread's error value.
    int error = GetLastSocketError();
    if (result != 0) {
        LOG_ERROR("getsockname() error : %s", GetSystemErrorText(error).c_str());
        return false;
    }
    *port = ntohs(address.sin_port);
    return true;
}

namespace {

// One connection attempt to a resolved address, waiting at most until
// deadline; 0 when it was accepted, else the error (ETIMEDOUT for the
// deadline, ECANCELED when givesWay said so).
int TryConnect(const addrinfo& candidate, std::chrono::steady_clock::time_point deadline,
               const std::function<bool()>& givesWay) {
    // Non-blocking, so that connect returns at once and the poll loop below, not the kernel's own
    // timeout, limits the wait.
    const OwnedDescriptor fd(
        ::socket(candidate.ai_family, candidate.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, candidate.ai_protocol));
    if (!fd) {
        // Zero means connected to the caller, so a failure must never return it.
        return errno != 0 ? errno : EIO;
    }
    if (::connect(fd.Get(), candidate.ai_addr, candidate.ai_addrlen) == 0) {
        return 0;
    }
    // Not a call to make again: a non-blocking connect that a signal
    // interrupted goes on in the background, as one in progress does, and
    // its end is awaited the same way.
    if (errno != EINPROGRESS && errno != EINTR) {
        return errno;
    }
    pollfd waited{fd.Get(), POLLOUT, 0};
    for (;;) {
        // Recomputed each round and clamped at 0, because poll takes a negative timeout as waiting
        // forever.
        const int64_t leftMs = std::max<int64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count(),
            0);
        // With givesWay set, the wait is cut into slices so it can be asked in between. If a slice
        // were 100 ms and 250 remained, the polls would last about 100, 100 and 50 ms.
        const int64_t sliceMs = givesWay ? std::min(leftMs, kAcceptsConnectionsLookMs) : leftMs;
        const auto ready = RetryInterrupted("poll", [&] { return ::poll(&waited, 1, static_cast<int>(sliceMs)); });
        if (ready.Failed()) {
            return ready.Error();
        }
        if (ready.Get() != 0) {
            break;
        }
        // Without givesWay the slice equals the time left, so the first empty poll ends here and
        // the empty function is never called.
        if (leftMs <= sliceMs) {
            return ETIMEDOUT;
        }
        if (givesWay()) {
            return ECANCELED;
        }
    }
    // Poll also wakes for a failed connect, so readiness alone proves nothing; SO_ERROR holds the
    // outcome, 0 when connected.
    int error = 0;
    socklen_t length = sizeof(error);
    if (::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        return errno != 0 ? errno : EIO;
    }
    return error;
}

}  // namespace

bool AcceptsConnections(const MessageAddress& address, int64_t timeoutMs, std::string& outReason,
                        const std::function<bool()>& givesWay) {
    outReason.clear();
    // Other kinds are not probed and count as accepting.
    if (address.kind != MessageAddress::SOCKET) {
        return true;
    }
    const size_t colon = address.address.rfind(':');
    if (colon == std::string::npos || colon + 1 == address.address.size()) {
        outReason = "it names no port";
        return false;
    }
    std::string host = address.address.substr(0, colon);
    const std::string port = address.address.substr(colon + 1);
    // getaddrinfo expects an IPv6 literal without brackets, so [::1] becomes ::1.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Limits the results to stream sockets; otherwise one address could be listed once per socket
    // type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* resolved = nullptr;
    const int lookup = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &resolved);
    if (lookup != 0) {
        outReason = std::string("the host cannot be resolved: ") + gai_strerror(lookup);
        return false;
    }
    // Frees the list on every return below; the candidates point into it, so it must outlive the
    // loop.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(resolved, &::freeaddrinfo);
    // Set after the lookup, whose duration therefore does not count. All candidates share it: with
    // 1000 ms, a refusal after 300 leaves 700 for the next.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<int64_t>(timeoutMs, 0));
    int error = EHOSTUNREACH;
    for (const addrinfo* candidate = resolved; candidate != nullptr; candidate = candidate->ai_next) {
        error = TryConnect(*candidate, deadline, givesWay);
        if (error == 0) {
            return true;
        }
        // Other errors, such as a refusal, move on to the next address. These two end the probe,
        // as the shared time is spent or the caller has given way.
        if (error == ETIMEDOUT || error == ECANCELED) {
            break;
        }
    }
    // After several failures, only the last attempted address's error is reported.
    outReason = error == ETIMEDOUT   ? "no connection within " + std::to_string(timeoutMs) + " ms"
                : error == ECANCELED ? std::string("the probe was given up")
                                     : GetSystemErrorText(error);
    return false;
}

}  // namespace qv
