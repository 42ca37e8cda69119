// RequestOrigin: the client connection the request a thread handles came
// through, for work that request starts and that is shared fairly among
// clients.
#pragma once

#include <string>

namespace qv {

// A device's request loop marks its thread with the origin of each request
// while it handles it (Scope); what the handler starts reads it (Current):
// the model-import pool shares its helpers among the loads' origins in turn.
// An origin names one connection as the receiving side saw it, such as
// "fd 17 127.0.0.1:40312"; empty outside every request, or where the
// transport tells no connection apart.
//
// Threads: each thread has its own; scopes nest.
class RequestOrigin {
public:
    // The calling thread's origin; empty outside every Scope.
    static const std::string& Current();

    class Scope {
    public:
        explicit Scope(std::string origin);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        std::string m_previous;
    };
};

}  // namespace qv
