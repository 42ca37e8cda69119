// Compile-time reduction of the compiler's pretty function name to the
// "Namespace::Class::Method" form that log records carry.
#pragma once

#include <cstddef>

#define QV_PRETTY_FUNCTION __PRETTY_FUNCTION__

namespace qv::logdetail {

template <std::size_t N>
struct FunctionName {
    char text[N]{};
};

// Drops a template suffix (" [with T = int]"), the trailing parameter list with
// its qualifiers and the leading return type: "void qv::sd::Device::Init(int)
// const" becomes "qv::sd::Device::Init". A lambda's name is the function it
// is written in: "qv::Pool::Path(std::string&)::<lambda()>" (and a lambda in
// a lambda) becomes "qv::Pool::Path".
constexpr void CleanFunctionNameInto(const char* in, std::size_t length, char* out) {
    std::size_t end = length;
    // " [with ...]" that GCC appends to template instances.
    for (std::size_t i = 0; i + 6 < end; ++i) {
        if (in[i] == ' ' && in[i + 1] == '[' && in[i + 2] == 'w' && in[i + 3] == 'i' && in[i + 4] == 't' &&
            in[i + 5] == 'h' && in[i + 6] == ' ') {
            end = i;
            break;
        }
    }
    // "::<lambda" that GCC appends to the function a lambda is written in:
    // the first one ends that function's name.
    constexpr char kLambda[] = "::<lambda";
    constexpr std::size_t kLambdaLength = sizeof(kLambda) - 1;
    for (std::size_t i = 0; i + kLambdaLength <= end; ++i) {
        std::size_t k = 0;
        while (k < kLambdaLength && in[i + k] == kLambda[k]) {
            ++k;
        }
        if (k == kLambdaLength) {
            end = i;
            break;
        }
    }
    // The last ')' closes the parameter list; find its '('.
    std::size_t close = end;
    while (close > 0 && in[close - 1] != ')') {
        --close;
    }
    std::size_t nameEnd = end;
    if (close > 0) {
        int depth = 0;
        for (std::size_t i = close; i > 0; --i) {
            char c = in[i - 1];
            if (c == ')') {
                ++depth;
            } else if (c == '(') {
                if (--depth == 0) {
                    nameEnd = i - 1;
                    break;
                }
            }
        }
    }
    // The name starts after the last blank outside brackets.
    std::size_t start = 0;
    int depth = 0;
    for (std::size_t i = nameEnd; i > 0; --i) {
        char c = in[i - 1];
        if (c == '>' || c == ')') {
            ++depth;
        } else if (c == '<' || c == '(') {
            --depth;
        } else if (c == ' ' && depth == 0) {
            // "operator ()" style names keep their blank.
            bool isOperator = i >= 9 && in[i - 9] == 'o' && in[i - 8] == 'p' && in[i - 7] == 'e' &&
                              in[i - 6] == 'r' && in[i - 5] == 'a' && in[i - 4] == 't' && in[i - 3] == 'o' &&
                              in[i - 2] == 'r';
            if (!isOperator) {
                start = i;
                break;
            }
        }
    }
    std::size_t o = 0;
    for (std::size_t i = start; i < nameEnd; ++i) {
        out[o++] = in[i];
    }
    out[o] = '\0';
}

template <std::size_t N>
constexpr FunctionName<N> CleanFunctionName(const char (&pretty)[N]) {
    FunctionName<N> result;
    CleanFunctionNameInto(pretty, N - 1, result.text);
    return result;
}

}  // namespace qv::logdetail
