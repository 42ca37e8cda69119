// hvxregistry: lists, registers and removes entries of the hub server
// registry, for tests and for people.
#include <getopt.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <utils/serverregistry.h>

namespace {

// Reads the options, checks the command word together with its number of operands, then runs that
// command against one registry object. Each command function returns the process's exit code. A
// bad command line ends with 2 before the registry is asked for anything, while a refusal or
// failure by the registry itself ends with 1. Listed entries and requested help go to standard
// output, complaints to standard error, so a script can read the list on its own.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

void PrintUsage(FILE* stream) {
    fprintf(stream,
            "Usage: hvxregistry [--registry NAME] [--timeout MS] COMMAND\n"
            "  list                     print the running hubs, one registry line each\n"
            "  register NAME ADDRESS PID HEARTBEAT MEMORYEVENT PROTOCOL MINIMUMPROTOCOL\n"
            "                           add a hub, or replace the one with that name or address\n"
            "  remove NAME              remove the hub with that name\n"
            "Options:\n"
            "  --registry NAME          the registry to use (default VADARaruravo)\n"
            "  --timeout MS             wait at most MS milliseconds for the registry (default 5000)\n"
            "Exit code: 0 done, 1 failed, 2 bad arguments.\n");
}

// Accepts the text only if strtoll consumed all of it: "1x" stops at the x, and "pid" or an empty
// text leaves end at the start. errno is cleared first because strtoll sets it on overflow but
// does not reset it on success. The bounds are inclusive, and value is overwritten even when the
// result is false.
bool ReadNumber(const char* text, long long minimum, long long maximum, long long& value) {
    char* end = nullptr;
    errno = 0;
    value = strtoll(text, &end, 10);
    return end != text && *end == '\0' && errno != ERANGE && value >= minimum && value <= maximum;
}

// The kind NONE marks text that did not parse, such as "localhost:1", which lacks the "SOCKET:" in
// front.
bool ReadAddress(const char* text, MessageAddress& address) {
    address = MessageAddress::FromString(text);
    return address.kind != MessageAddress::NONE;
}

int List(qv::ServerRegistry& registry, uint64_t timeoutMs) {
    std::vector<qv::ServerDescriptor> servers;
    bool timedOut = false;
    bool ok = registry.GetServers(servers, timeoutMs, &timedOut);
    // Whatever was read is printed even when GetServers reports failure, so callers must look at
    // the exit code and not only at the output.
    fputs(qv::ServerRegistry::SerializeRegistry(servers).c_str(), stdout);
    if (timedOut) {
        fprintf(stderr, "hvxregistry: timed out waiting for the registry\n");
    }
    return ok ? kExitOk : kExitFailed;
}

int Register(qv::ServerRegistry& registry, uint64_t timeoutMs, char** args) {
    qv::ServerDescriptor server;
    server.name = args[0];
    long long pid = 0;
    long long protocol = 0;
    long long minimumProtocol = 0;
    // The checks stop at the first bad operand, before the registry is touched. Their ranges make
    // the casts below lossless: a pid from 1 to INT_MAX fits uint32_t, and both protocol numbers
    // fit int32_t.
    if (!ReadAddress(args[1], server.address) || !ReadNumber(args[2], 1, INT_MAX, pid) ||
        !ReadAddress(args[3], server.heartbeatAddress) || !ReadAddress(args[4], server.memoryEventAddress) ||
        !ReadNumber(args[5], INT32_MIN, INT32_MAX, protocol) ||
        !ReadNumber(args[6], INT32_MIN, INT32_MAX, minimumProtocol)) {
        fprintf(stderr, "hvxregistry: register needs a name, an address, a pid, two addresses and two numbers\n");
        return kExitUsage;
    }
    server.pid = static_cast<uint32_t>(pid);
    server.protocol = static_cast<int32_t>(protocol);
    server.minimumProtocol = static_cast<int32_t>(minimumProtocol);
    bool timedOut = false;
    // Operands that parse can still be refused here: the address "SOCKET:localhost:1?logical"
    // passes ReadAddress, yet the command ends with 1, not 2.
    if (!registry.RegisterServer(server, timeoutMs, &timedOut)) {
        fprintf(stderr, "hvxregistry: failed to register %s%s\n", server.name.c_str(),
                timedOut ? " (timed out waiting for the registry)" : "");
        return kExitFailed;
    }
    return kExitOk;
}

int Remove(qv::ServerRegistry& registry, uint64_t timeoutMs, const char* name) {
    // Only the name is filled in, so it alone identifies the entry to remove.
    qv::ServerDescriptor server;
    server.name = name;
    bool timedOut = false;
    if (!registry.RemoveServer(server, timeoutMs, &timedOut)) {
        fprintf(stderr, "hvxregistry: failed to remove %s%s\n", name,
                timedOut ? " (timed out waiting for the registry)" : " (not registered?)");
        return kExitFailed;
    }
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    std::string registryName = "VADARaruravo";
    long long timeoutMs = 5000;
    static const option options[] = {
        {"registry", required_argument, nullptr, 'r'},
        {"timeout", required_argument, nullptr, 't'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    int option = 0;
    // The leading "+" stops the parsing at the first word that is no option. Options must
    // therefore come before the command, and a negative protocol such as -1 after it reaches
    // ReadNumber instead of being taken for an option.
    while ((option = getopt_long(argc, argv, "+r:t:h", options, nullptr)) != -1) {
        switch (option) {
        case 'r':
            registryName = optarg;
            break;
        case 't':
            if (!ReadNumber(optarg, 0, LLONG_MAX, timeoutMs)) {
                fprintf(stderr, "hvxregistry: bad time-out '%s'\n", optarg);
                return kExitUsage;
            }
            break;
        case 'h':
            PrintUsage(stdout);
            return kExitOk;
        default:
            PrintUsage(stderr);
            return kExitUsage;
        }
    }
    int count = argc - optind;
    char** args = argv + optind;
    if (count < 1 || registryName.empty()) {
        PrintUsage(stderr);
        return kExitUsage;
    }
    std::string command = args[0];
    // The counts include the command word: register's 8 are the word and seven operands. Register
    // and Remove index their arguments without checking, so they depend on this test.
    bool known = (command == "list" && count == 1) || (command == "register" && count == 8) ||
                 (command == "remove" && count == 2);
    if (!known) {
        PrintUsage(stderr);
        return kExitUsage;
    }
    qv::ServerRegistry registry(registryName);
    // The option's minimum of 0 keeps a negative number from turning into a huge wait here.
    auto wait = static_cast<uint64_t>(timeoutMs);
    if (command == "list") {
        return List(registry, wait);
    }
    if (command == "register") {
        return Register(registry, wait, args + 1);
    }
    return Remove(registry, wait, args[1]);
}
