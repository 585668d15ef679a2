// Little helpers for building and reading resource bytes in tests.
#pragma once

#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <span>
#include <string>
#include <vector>

namespace korvane::res::testing {

// Builds little-endian resource data. The appending methods return the object itself, so a whole
// record can be written as one chain.
class Bytes {
public:
    Bytes& u8(std::uint8_t v) {
        data.push_back(v);
        return *this;
    }
    Bytes& u16(std::uint16_t v) { return u8(static_cast<std::uint8_t>(v)).u8(static_cast<std::uint8_t>(v >> 8)); }
    Bytes& u32(std::uint32_t v) { return u16(static_cast<std::uint16_t>(v)).u16(static_cast<std::uint16_t>(v >> 16)); }
    Bytes& text(const std::u16string& s) {  // zero-terminated UTF-16
        for (char16_t c : s) u16(c);
        return u16(0);
    }
    // 0xFFFF marks a number where a name could stand: ordinal(5) appends FF FF 05 00.
    Bytes& ordinal(std::uint16_t id) { return u16(0xFFFF).u16(id); }
    Bytes& raw(const std::vector<std::uint8_t>& b) {
        data.insert(data.end(), b.begin(), b.end());
        return *this;
    }
    // Pads relative to the start of the data: 5 bytes grow to 8, and 8 stay 8.
    Bytes& align4() {
        while (data.size() % 4) data.push_back(0);
        return *this;
    }
    // Overwrites existing bytes and never grows the data, so offset + 4 must not exceed size().
    Bytes& put32At(std::size_t offset, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) data[offset + i] = static_cast<std::uint8_t>(v >> (8 * i));
        return *this;
    }
    Bytes& put16At(std::size_t offset, std::uint16_t v) {
        data[offset] = static_cast<std::uint8_t>(v);
        data[offset + 1] = static_cast<std::uint8_t>(v >> 8);
        return *this;
    }
    std::size_t size() const { return data.size(); }

    std::vector<std::uint8_t> data;
};

// A file that cannot be opened gives an empty vector and no error, so callers have to check for
// that.
inline std::vector<std::uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The result owns its bytes and can be changed freely.
inline std::vector<std::uint8_t> Copy(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

}  // namespace korvane::res::testing
