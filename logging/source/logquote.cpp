// A printf format walked one conversion at a time, so that the texts it
// quotes can be cut before they are copied.
#include "logquote.h"

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <vector>

namespace qv::logdetail {

namespace {

// One argument as va_arg read it, by the type the conversion names.
struct FormatArg {
    // Tells which union member holds the value. Each type keeps its own kind because the value is
    // later passed to snprintf again and must have the type its conversion expects.
    enum class Kind { kNone, kInt, kLong, kLongLong, kIntMax, kSize, kPtrDiff, kUInt, kULong, kULongLong,
                      kUIntMax, kWint, kDouble, kLongDouble, kPointer, kText, kWideText };
    Kind kind = Kind::kNone;
    union {
        int i;
        long l;
        long long ll;
        intmax_t im;
        ssize_t sz;
        ptrdiff_t pd;
        unsigned int u;
        unsigned long ul;
        unsigned long long ull;
        uintmax_t uim;
        wint_t wi;
        double d;
        long double ld;
        const void* p;
        const char* s;
        const wchar_t* ws;
    };
    FormatArg() : ull(0) {}
};

// One conversion of the format: where it stands, what it reads.
struct Conversion {
    size_t begin = 0;  // at its '%'
    size_t end = 0;    // past its conversion character
    // Set for a '*' width. The copied conversion text still holds the '*', so the int read here
    // has to be passed again before the value.
    bool widthArg = false;
    bool precisionArg = false;
    // False for a negative '*' precision although precisionArg stays true: the text then has no
    // limit, but the int must still be passed on.
    bool hasPrecision = false;
    long precision = 0;  // when hasPrecision and not precisionArg
    int width = 0;       // read when widthArg
    int precisionValue = 0;  // read when precisionArg
    FormatArg value;
    bool literal = false;  // "%%"
};

enum class Length { kNone, kChar, kShort, kLong, kLongLong, kIntMax, kSize, kPtrDiff, kLongDouble };

// Reads the argument of conversion character c with length modifier length;
// false for a conversion this scan does not know.
bool ReadArgument(char c, Length length, va_list& args, FormatArg& out) {
    using Kind = FormatArg::Kind;
    switch (c) {
    case 'd':
    case 'i':
        switch (length) {
        case Length::kLong: out.kind = Kind::kLong; out.l = va_arg(args, long); return true;
        case Length::kLongLong: out.kind = Kind::kLongLong; out.ll = va_arg(args, long long); return true;
        case Length::kIntMax: out.kind = Kind::kIntMax; out.im = va_arg(args, intmax_t); return true;
        case Length::kSize: out.kind = Kind::kSize; out.sz = va_arg(args, ssize_t); return true;
        case Length::kPtrDiff: out.kind = Kind::kPtrDiff; out.pd = va_arg(args, ptrdiff_t); return true;
        case Length::kLongDouble: return false;
        // Arguments for "h" and "hh" arrive promoted to int, so they are read as int; snprintf
        // narrows them later, as the modifier is still in the conversion text.
        default: out.kind = Kind::kInt; out.i = va_arg(args, int); return true;
        }
    case 'o':
    case 'u':
    case 'x':
    case 'X':
        switch (length) {
        case Length::kLong: out.kind = Kind::kULong; out.ul = va_arg(args, unsigned long); return true;
        case Length::kLongLong: out.kind = Kind::kULongLong; out.ull = va_arg(args, unsigned long long); return true;
        case Length::kIntMax: out.kind = Kind::kUIntMax; out.uim = va_arg(args, uintmax_t); return true;
        // Shares the signed member with "%zd". The cast keeps the bits, and the unsigned
        // conversion prints them as the original size.
        case Length::kSize: out.kind = Kind::kSize; out.sz = static_cast<ssize_t>(va_arg(args, size_t)); return true;
        case Length::kPtrDiff: out.kind = Kind::kPtrDiff; out.pd = va_arg(args, ptrdiff_t); return true;
        case Length::kLongDouble: return false;
        default: out.kind = Kind::kUInt; out.u = va_arg(args, unsigned int); return true;
        }
    case 'c':
        if (length == Length::kLong) {
            out.kind = Kind::kWint;
            out.wi = va_arg(args, wint_t);
        } else {
            out.kind = Kind::kInt;
            out.i = va_arg(args, int);
        }
        return true;
    case 's':
        if (length == Length::kLong) {
            out.kind = Kind::kWideText;
            out.ws = va_arg(args, const wchar_t*);
        } else {
            out.kind = Kind::kText;
            out.s = va_arg(args, const char*);
        }
        return true;
    case 'p':
        out.kind = Kind::kPointer;
        out.p = va_arg(args, const void*);
        return true;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
        // A float argument arrives promoted to double, so 'L' is the only modifier that changes
        // the type read.
        if (length == Length::kLongDouble) {
            out.kind = Kind::kLongDouble;
            out.ld = va_arg(args, long double);
        } else {
            out.kind = Kind::kDouble;
            out.d = va_arg(args, double);
        }
        return true;
    default:
        // Also reached for "%n" and for the zero byte of a format that ends inside a conversion.
        // Without the argument's type the list cannot be advanced correctly, so the whole scan has
        // to stop.
        return false;
    }
}

// Parses the conversion at format[begin] ('%') and reads its arguments.
bool ParseConversion(const char* format, size_t begin, va_list& args, Conversion& out) {
    out.begin = begin;
    size_t at = begin + 1;
    // Only an immediate second '%' counts as the literal, and it reads no argument.
    if (format[at] == '%') {
        out.literal = true;
        out.end = at + 1;
        return true;
    }
    // The test for zero is needed because strchr also finds the terminating zero of its string,
    // and the loop would otherwise run past the end of the format.
    while (format[at] != '\0' && std::strchr("-+ #0'", format[at]) != nullptr) {
        ++at;
    }
    if (format[at] == '*') {
        out.widthArg = true;
        // Width, precision and value are read in the order printf takes them. The list is passed
        // by reference, so each read moves the caller's scan on to the next argument.
        out.width = va_arg(args, int);
        ++at;
    } else {
        // The digits are just skipped, since a written width stays in the conversion text for
        // snprintf.
        while (format[at] >= '0' && format[at] <= '9') {
            ++at;
        }
        // In "%2$s" the number picks an argument out of order, which reading the list in sequence
        // cannot follow.
        if (format[at] == '$') {
            return false;  // positional arguments
        }
    }
    if (format[at] == '.') {
        out.hasPrecision = true;
        ++at;
        if (format[at] == '*') {
            out.precisionArg = true;
            out.precisionValue = va_arg(args, int);
            // A negative precision counts as none.
            out.hasPrecision = out.precisionValue >= 0;
            out.precision = out.precisionValue;
            ++at;
        } else {
            // A lone '.' has no digits and so means precision zero. Once the value reaches
            // 100000000 further digits are dropped, so it cannot exceed 999999999, which fits a
            // 32-bit long.
            long precision = 0;
            while (format[at] >= '0' && format[at] <= '9') {
                precision = precision < 100000000 ? precision * 10 + (format[at] - '0') : precision;
                ++at;
            }
            out.precision = precision;
        }
    }
    Length length = Length::kNone;
    switch (format[at]) {
    case 'h':
        length = format[at + 1] == 'h' ? Length::kChar : Length::kShort;
        // The next character is tested before at moves. In "%lld" the second 'l' makes the step 2
        // and leaves at on 'd'.
        at += format[at + 1] == 'h' ? 2 : 1;
        break;
    case 'l':
        length = format[at + 1] == 'l' ? Length::kLongLong : Length::kLong;
        at += format[at + 1] == 'l' ? 2 : 1;
        break;
    case 'q':
        length = Length::kLongLong;
        ++at;
        break;
    case 'j':
        length = Length::kIntMax;
        ++at;
        break;
    case 'z':
        length = Length::kSize;
        ++at;
        break;
    case 't':
        length = Length::kPtrDiff;
        ++at;
        break;
    case 'L':
        length = Length::kLongDouble;
        ++at;
        break;
    default:
        break;
    }
    if (!ReadArgument(format[at], length, args, out.value)) {
        return false;
    }
    // For "%-5.3ld" starting at 0, at stands on the 'd' at 6 and end becomes 7.
    out.end = at + 1;
    return true;
}

// The bytes of a %s argument it prints: up to its precision, when it has one
// (the text then need not end in a zero byte).
size_t PrintedLength(const Conversion& conversion, size_t limit) {
    const char* text = conversion.value.s;
    if (conversion.hasPrecision) {
        return strnlen(text, std::min(limit, static_cast<size_t>(conversion.precision)));
    }
    return strnlen(text, limit);
}

// Looks at no more than maxQuoted + 1 bytes, enough to tell that a text is too long: with a limit
// of 10, a text of 5000 bytes measures 11. Null pointers and wide texts do not count as long and
// go to snprintf unchanged.
bool IsLongText(const Conversion& conversion, size_t maxQuoted) {
    return conversion.value.kind == FormatArg::Kind::kText && conversion.value.s != nullptr &&
           PrintedLength(conversion, maxQuoted + 1) > maxQuoted;
}

// Prints twice, first to measure and then into the string. An empty result or a negative error
// return adds nothing.
template <typename... Values>
void AppendPrintf(std::string& out, const char* spec, Values... values) {
    const int size = std::snprintf(nullptr, 0, spec, values...);
    if (size <= 0) {
        return;
    }
    const size_t at = out.size();
    // The extra byte is for the zero that snprintf writes, and the last resize drops it: "abc"
    // grows the string by 4, then leaves it 3 longer.
    out.resize(at + static_cast<size_t>(size) + 1);
    std::snprintf(out.data() + at, static_cast<size_t>(size) + 1, spec, values...);
    out.resize(at + static_cast<size_t>(size));
}

// Appends the conversion as printf would print it alone.
template <typename Value>
void AppendConversion(std::string& out, const std::string& spec, const Conversion& conversion, Value value) {
    // Each '*' in the text needs its int ahead of the value, width before precision. A negative
    // precision is passed on as read, since snprintf ignores it too.
    if (conversion.widthArg && conversion.precisionArg) {
        AppendPrintf(out, spec.c_str(), conversion.width, conversion.precisionValue, value);
    } else if (conversion.widthArg) {
        AppendPrintf(out, spec.c_str(), conversion.width, value);
    } else if (conversion.precisionArg) {
        AppendPrintf(out, spec.c_str(), conversion.precisionValue, value);
    } else {
        AppendPrintf(out, spec.c_str(), value);
    }
}

void AppendFormatted(std::string& out, const char* format, const Conversion& conversion, size_t maxQuoted) {
    using Kind = FormatArg::Kind;
    if (conversion.literal) {
        out += '%';
        return;
    }
    const FormatArg& v = conversion.value;
    if (IsLongText(conversion, maxQuoted)) {
        // The full length is needed here for the byte count in the output. With a precision the
        // text may lack a zero byte, so the bounded PrintedLength is used and the count is of the
        // bytes that would have been printed. Width and flags are not applied to a cut text.
        const size_t length = conversion.hasPrecision ? PrintedLength(conversion, SIZE_MAX) : std::strlen(v.s);
        AppendCutText(out, std::string_view(v.s, length), maxQuoted);
        return;
    }
    // Copied from '%' to the conversion character, so that snprintf gets a zero-terminated format
    // with this one conversion.
    const std::string spec(format + conversion.begin, conversion.end - conversion.begin);
    switch (v.kind) {
    case Kind::kInt: AppendConversion(out, spec, conversion, v.i); break;
    case Kind::kLong: AppendConversion(out, spec, conversion, v.l); break;
    case Kind::kLongLong: AppendConversion(out, spec, conversion, v.ll); break;
    case Kind::kIntMax: AppendConversion(out, spec, conversion, v.im); break;
    case Kind::kSize: AppendConversion(out, spec, conversion, v.sz); break;
    case Kind::kPtrDiff: AppendConversion(out, spec, conversion, v.pd); break;
    case Kind::kUInt: AppendConversion(out, spec, conversion, v.u); break;
    case Kind::kULong: AppendConversion(out, spec, conversion, v.ul); break;
    case Kind::kULongLong: AppendConversion(out, spec, conversion, v.ull); break;
    case Kind::kUIntMax: AppendConversion(out, spec, conversion, v.uim); break;
    case Kind::kWint: AppendConversion(out, spec, conversion, v.wi); break;
    case Kind::kDouble: AppendConversion(out, spec, conversion, v.d); break;
    case Kind::kLongDouble: AppendConversion(out, spec, conversion, v.ld); break;
    case Kind::kPointer: AppendConversion(out, spec, conversion, v.p); break;
    case Kind::kText: AppendConversion(out, spec, conversion, v.s); break;
    case Kind::kWideText: AppendConversion(out, spec, conversion, v.ws); break;
    case Kind::kNone: break;
    }
}

}  // namespace

// The limit is for the text kept; the mark and byte count come on top of it, so the appended part
// can be longer than maxBytes.
void AppendCutText(std::string& out, std::string_view text, size_t maxBytes) {
    if (text.size() <= maxBytes) {
        out.append(text);
        return;
    }
    // Since the text is longer than maxBytes, text[cut] is a valid read. It is the first byte
    // dropped, and a continuation byte there means the cut splits a character. For 'a', a
    // three-byte character and 'b' with a limit of 3, cut goes from 3 to 1, and the output keeps
    // "a" and reports 5 bytes.
    size_t cut = maxBytes;
    // Back to the start of a UTF-8 sequence: at most three continuation
    // bytes (10xxxxxx) precede it.
    for (int step = 0; step < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++step) {
        --cut;
    }
    out.append(text.substr(0, cut));
    out += "\xE2\x80\xA6 (";
    out += std::to_string(text.size());
    out += " bytes)";
}

// On false nothing has been appended and args has not been read, so the caller can still format
// the usual way. That happens for a zero limit, a null format, a conversion the scan does not
// know, or when no text is too long.
bool FormatCuttingQuotes(std::string& out, size_t maxQuoted, const char* format, va_list args) {
    if (maxQuoted == 0 || format == nullptr) {
        return false;
    }
    va_list scan;
    // The scan reads from a copy, because reading args itself would leave nothing for a caller
    // that must fall back.
    va_copy(scan, args);
    std::vector<Conversion> conversions;
    bool known = true;
    bool anyLong = false;
    for (size_t at = 0; format[at] != '\0'; ++at) {
        if (format[at] != '%') {
            continue;
        }
        Conversion conversion;
        if (!ParseConversion(format, at, scan, conversion)) {
            known = false;
            // A break and not a return, so that va_end below still runs for the copy.
            break;
        }
        anyLong = anyLong || IsLongText(conversion, maxQuoted);
        // The loop adds one, so this stops one short of the end. For "%%d" end is 2 and the next
        // character looked at is the plain 'd'.
        at = conversion.end - 1;
        conversions.push_back(conversion);
    }
    va_end(scan);
    if (!known || !anyLong) {
        return false;
    }
    // The second pass copies the plain text between conversions and prints each one from its
    // stored value. In "id=%d: %s" it copies 0 to 3, prints 3 to 5, copies 5 to 7 and prints 7 to
    // 9; the tail is then empty.
    size_t literalFrom = 0;
    for (const Conversion& conversion : conversions) {
        out.append(format + literalFrom, conversion.begin - literalFrom);
        AppendFormatted(out, format, conversion, maxQuoted);
        literalFrom = conversion.end;
    }
    out.append(format + literalFrom);
    return true;
}

}  // namespace qv::logdetail
