// HexDump: byte buffers for log messages.
#include <utils/hexdump.h>

namespace qv {

// Writes each byte as a space and two hex digits, then a second, tabbed line of printable ASCII
// with dots for the rest: 0x41 0x00 gives " 41 00" and "A.".
std::string HexDump(const uint8_t* data, size_t length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 4 + 2);
    for (size_t i = 0; i < length; ++i) {
        text += ' ';
        text += kDigits[data[i] >> 4];
        text += kDigits[data[i] & 0x0f];
    }
    text += "\n\t";
    for (size_t i = 0; i < length; ++i) {
        text += data[i] >= 0x20 && data[i] <= 0x7e ? static_cast<char>(data[i]) : '.';
    }
    return text;
}

}  // namespace qv
