#pragma once

#include <initializer_list>
#include <string>

namespace vek::protocol::test {

// Builds a byte string from byte values, for golden wire images.
inline std::string wireBytes(std::initializer_list<int> values)
{
    std::string bytes;
    for (int value : values)
        bytes.push_back(static_cast<char>(value));
    return bytes;
}

// Spaced upper-case hex, so that a failing comparison shows the bytes.
inline std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned char byte : bytes) {
        if (!text.empty())
            text.push_back(' ');
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0F]);
    }
    return text;
}

} // namespace vek::protocol::test
