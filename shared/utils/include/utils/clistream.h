// CLIStream: typed reading of the parameters of one console command line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qv {

// Each extraction converts the next token and records the first failure in
// failState instead of throwing; while failState is not 0 extractions do
// nothing. Not synchronised: one command's thread uses it.
class CLIStream {
public:
    enum FailState : int32_t {
        kGood = 0,
        kEndOfTokens = 1,
        kOutOfRange = 2,
        kNotConvertible = 3,
    };

    explicit CLIStream(const std::string& text);
    explicit CLIStream(const std::vector<std::string>& tokens);
    CLIStream(std::vector<std::string>::const_iterator first, std::vector<std::string>::const_iterator last);

    // Integers take optional leading white space and sign, then digits up to
    // the first non-digit; the token must end with a digit and hold no '.'.
    // unsigned and uint64_t take the 32-bit unsigned range, '-' negating
    // modulo 2^32. bool takes "true"/"false" in any case, or an integer 0 or 1.
    CLIStream& operator>>(short& value);
    CLIStream& operator>>(int& value);
    CLIStream& operator>>(unsigned int& value);
    CLIStream& operator>>(long& value);
    CLIStream& operator>>(float& value);
    CLIStream& operator>>(std::string& value);
    CLIStream& operator>>(uint64_t& value);
    CLIStream& operator>>(bool& value);

    // The current token; at the end, failState 1 and an empty string.
    const std::string& operator*();
    CLIStream& operator++();
    // Stepping back from the first token fails and moves to the end.
    CLIStream& operator--();
    // The current token when count further tokens follow it.
    const std::string& peek(size_t count);
    CLIStream& seek(size_t index);
    CLIStream& push(const std::string& text);
    size_t size() const { return tokens.size(); }
    // Resets failState only; the failed token is read again next.
    void clear() { failState = kGood; }
    // Drops the tokens and resets failState; position stays.
    void clearTokens();

    int32_t failState = kGood;
    uint64_t position = 0;
    std::vector<std::string> tokens;

private:
    template <typename Convert>
    CLIStream& Extract(Convert convert);
};

}  // namespace qv
