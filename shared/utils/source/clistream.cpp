// Token conversions and cursor operations of CLIStream.
#include <utils/clistream.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include <utils/stringutils.h>

namespace qv {

namespace {

// Reads the tokens of a command line as typed values, one after another, through a cursor. Each
// operator>> passes a conversion to Extract, which applies it to the token under the cursor and
// steps on only when it reports kGood. The conversions return one of the stream's state codes and
// write their output only on success, so a failed read leaves the caller's variable as it was.
// Tokens, cursor and failState are shared by the methods: a set failState turns later extractions
// into no-ops, while cursor moves still take effect, and clearTokens sets it back to kGood.
const std::string kNoToken;

constexpr int64_t kMagnitudeCap = int64_t(1) << 40;  // beyond any 32-bit range

bool EndsWithDigit(const std::string& token) {
    return !token.empty() && token.back() >= '0' && token.back() <= '9';
}

// Looks only at the last character and for a '.', so "12a3" passes and is then read as 12 by
// ParseDecimal, while "12a" and "1.0" are turned away.
bool IsIntegerToken(const std::string& token) {
    return EndsWithDigit(token) && token.find('.') == std::string::npos;
}

// Optional leading white space and sign, then digits up to the first other
// character. The magnitude saturates at kMagnitudeCap.
bool ParseDecimal(const std::string& token, bool& negative, int64_t& magnitude) {
    size_t i = 0;
    // The cast matters: std::isspace is undefined for a negative value other than EOF, which a
    // plain char can hold for bytes above 127.
    while (i < token.size() && std::isspace(static_cast<unsigned char>(token[i]))) {
        ++i;
    }
    negative = false;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) {
        negative = token[i] == '-';
        ++i;
    }
    magnitude = 0;
    size_t digits = 0;
    for (; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i, ++digits) {
        // Capping at every step keeps a long run of digits from overflowing int64_t: the largest
        // intermediate is about 1.1e13. The cap still lies above the 32-bit limits, so callers
        // report kOutOfRange.
        magnitude = std::min(kMagnitudeCap, magnitude * 10 + (token[i] - '0'));
    }
    // Tells "0" from a token without digits such as "-"; both leave a magnitude of 0.
    return digits > 0;
}

// Stops at the first non-digit without complaint; callers that care about the token's end check it
// with IsIntegerToken first.
int ToSigned32(const std::string& token, int64_t& value) {
    bool negative = false;
    int64_t magnitude = 0;
    if (!ParseDecimal(token, negative, magnitude)) {
        return CLIStream::kNotConvertible;
    }
    // Negating in 64 bits lets "-2147483648" through, whose magnitude does not fit in int32_t.
    value = negative ? -magnitude : magnitude;
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
        return CLIStream::kOutOfRange;
    }
    return CLIStream::kGood;
}

template <typename T>
int ToSignedInteger(const std::string& token, T& out, int64_t min, int64_t max) {
    if (!IsIntegerToken(token)) {
        return CLIStream::kNotConvertible;
    }
    int64_t value = 0;
    int state = ToSigned32(token, value);
    if (state != CLIStream::kGood) {
        return state;
    }
    // Narrows the 32-bit result to the target's range: "40000" passes ToSigned32 but is
    // kOutOfRange for a 16-bit short.
    if (value < min || value > max) {
        return CLIStream::kOutOfRange;
    }
    out = static_cast<T>(value);
    return CLIStream::kGood;
}

template <typename T>
int ToUnsigned32(const std::string& token, T& out) {
    if (!IsIntegerToken(token)) {
        return CLIStream::kNotConvertible;
    }
    bool negative = false;
    int64_t magnitude = 0;
    if (!ParseDecimal(token, negative, magnitude)) {
        return CLIStream::kNotConvertible;
    }
    if (magnitude > std::numeric_limits<uint32_t>::max()) {
        return CLIStream::kOutOfRange;
    }
    uint32_t value = static_cast<uint32_t>(magnitude);
    // A minus sign wraps modulo 2^32, as the range check looks at the magnitude alone: "-1" gives
    // 4294967295, also when T is 64 bits wide.
    out = negative ? 0u - value : value;
    return CLIStream::kGood;
}

// Leading white space, sign, digits with an optional fraction, an optional
// exponent: the length of that prefix, 0 when it holds no digit.
size_t DecimalFloatLength(const std::string& token) {
    size_t i = 0;
    while (i < token.size() && std::isspace(static_cast<unsigned char>(token[i]))) {
        ++i;
    }
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) {
        ++i;
    }
    size_t digits = 0;
    for (; i < token.size() && std::isdigit(static_cast<unsigned char>(token[i])); ++i) {
        ++digits;
    }
    if (i < token.size() && token[i] == '.') {
        ++i;
        for (; i < token.size() && std::isdigit(static_cast<unsigned char>(token[i])); ++i) {
            ++digits;
        }
    }
    if (digits == 0) {
        return 0;
    }
    // The exponent counts only when a digit follows it; otherwise the prefix ends before the 'e'.
    // "1.5e3" has length 5, "2e+x7" length 1 and so reads as 2.
    if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
        size_t j = i + 1;
        if (j < token.size() && (token[j] == '+' || token[j] == '-')) {
            ++j;
        }
        if (j < token.size() && std::isdigit(static_cast<unsigned char>(token[j]))) {
            while (j < token.size() && std::isdigit(static_cast<unsigned char>(token[j]))) {
                ++j;
            }
            i = j;
        }
    }
    return i;
}

int ToFloat(const std::string& token, float& out) {
    if (!EndsWithDigit(token)) {
        return CLIStream::kNotConvertible;
    }
    // Only the decimal form: strtof alone would also take hexadecimal
    // numbers, "inf" and "nan".
    size_t length = DecimalFloatLength(token);
    if (length == 0) {
        return CLIStream::kNotConvertible;
    }
    std::string number = token.substr(0, length);
    // strtof sets errno on a range error but does not reset it on success, so an old ERANGE would
    // be taken for this token's.
    errno = 0;
    float value = std::strtof(number.c_str(), nullptr);
    if (errno == ERANGE) {
        return CLIStream::kOutOfRange;
    }
    out = value;
    return CLIStream::kGood;
}

// Takes "true" and "false" in either case, else a leading integer of 0 or 1. There is no
// IsIntegerToken check here, so "1x" reads as true.
int ToBool(const std::string& token, bool& out) {
    std::string lower = ToLower(token);
    if (lower == "true" || lower == "false") {
        out = lower == "true";
        return CLIStream::kGood;
    }
    int64_t value = 0;
    int state = ToSigned32(token, value);
    if (state != CLIStream::kGood) {
        return state;
    }
    // Other numbers within 32 bits, such as "2", are kNotConvertible; larger ones have already
    // returned kOutOfRange.
    if (value != 0 && value != 1) {
        return CLIStream::kNotConvertible;
    }
    out = value == 1;
    return CLIStream::kGood;
}

}  // namespace

CLIStream::CLIStream(const std::string& text) : tokens(TokenizeCommandLine(text)) {}

// Inside the parentheses the name means the parameter, outside them the member.
CLIStream::CLIStream(const std::vector<std::string>& tokens) : tokens(tokens) {}

CLIStream::CLIStream(std::vector<std::string>::const_iterator first, std::vector<std::string>::const_iterator last)
    : tokens(first, last) {}

// A failed conversion leaves the cursor on the offending token, where operator* can still fetch
// it. The first failure is kept, since later extractions return before touching anything, so a
// chain of >> can be checked once at its end.
template <typename Convert>
CLIStream& CLIStream::Extract(Convert convert) {
    if (failState != kGood) {
        return *this;
    }
    if (position >= tokens.size()) {
        failState = kEndOfTokens;
        position = tokens.size();
        return *this;
    }
    int state = convert(tokens[position]);
    if (state == kGood) {
        ++position;
    } else {
        failState = state;
    }
    return *this;
}

CLIStream& CLIStream::operator>>(short& value) {
    return Extract([&](const std::string& t) {
        return ToSignedInteger(t, value, std::numeric_limits<short>::min(), std::numeric_limits<short>::max());
    });
}

CLIStream& CLIStream::operator>>(int& value) {
    return Extract([&](const std::string& t) {
        return ToSignedInteger(t, value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
    });
}

// Bounded to 32 bits even where long is wider: "3000000000" is kOutOfRange.
CLIStream& CLIStream::operator>>(long& value) {
    return Extract([&](const std::string& t) {
        return ToSignedInteger(t, value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
    });
}

CLIStream& CLIStream::operator>>(unsigned int& value) {
    return Extract([&](const std::string& t) { return ToUnsigned32(t, value); });
}

// Shares the 32-bit conversion, so "4294967296" is kOutOfRange although the target could hold it.
CLIStream& CLIStream::operator>>(uint64_t& value) {
    return Extract([&](const std::string& t) { return ToUnsigned32(t, value); });
}

CLIStream& CLIStream::operator>>(float& value) {
    return Extract([&](const std::string& t) { return ToFloat(t, value); });
}

// Takes the token as it is, so only the end of the tokens or an earlier failure stops it.
CLIStream& CLIStream::operator>>(std::string& value) {
    return Extract([&](const std::string& t) {
        value = t;
        return int(kGood);
    });
}

CLIStream& CLIStream::operator>>(bool& value) {
    return Extract([&](const std::string& t) { return ToBool(t, value); });
}

// Returns a reference into tokens, which a later push or clearTokens can invalidate. Past the end
// it refers to kNoToken, which outlives the call.
const std::string& CLIStream::operator*() {
    if (position >= tokens.size()) {
        failState = kEndOfTokens;
        return kNoToken;
    }
    return tokens[position];
}

// Stepping from the last token to the end succeeds; only a step from the end itself fails.
CLIStream& CLIStream::operator++() {
    if (position + 1 > tokens.size()) {
        failState = kEndOfTokens;
        position = tokens.size();
    } else {
        ++position;
    }
    return *this;
}

CLIStream& CLIStream::operator--() {
    uint64_t target = position - 1;  // wraps at 0
    // From 0 the wrapped target exceeds any size, so the step fails and puts the cursor at the
    // end, not at the first token.
    if (target > tokens.size()) {
        failState = kEndOfTokens;
        position = tokens.size();
    } else {
        position = target;
    }
    return *this;
}

const std::string& CLIStream::peek(size_t count) {
    if (position + count < tokens.size()) {
        return tokens[position];
    }
    failState = kEndOfTokens;
    return kNoToken;
}

CLIStream& CLIStream::seek(size_t index) {
    // An index equal to the size is accepted as the end position; the next read from there fails.
    if (index > tokens.size()) {
        failState = kEndOfTokens;
        position = tokens.size();
    } else {
        position = index;
    }
    return *this;
}

// Appends behind the present tokens and leaves cursor and failState alone, so a stream that has
// already failed at its end stays failed.
CLIStream& CLIStream::push(const std::string& text) {
    for (auto& token : TokenizeCommandLine(text)) {
        tokens.push_back(std::move(token));
    }
    return *this;
}

void CLIStream::clearTokens() {
    tokens.clear();
    failState = kGood;
}

}  // namespace qv
