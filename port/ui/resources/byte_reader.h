// A bounds-checked little-endian cursor over resource bytes. Every read either
// succeeds whole or fails and leaves the cursor where it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "port/ui/resources/resources.h"

namespace korvane::res::detail {

class ByteReader {
public:
    explicit ByteReader(std::span<const std::uint8_t> data, std::size_t pos = 0) : data_(data), pos_(pos) {}

    std::size_t pos() const { return pos_; }
    std::size_t size() const { return data_.size(); }
    std::size_t remaining() const { return pos_ <= data_.size() ? data_.size() - pos_ : 0; }

    bool U8(std::uint8_t& out) { return Read(&out, 1); }
    bool U16(std::uint16_t& out) { return Read(&out, 2); }
    bool U32(std::uint32_t& out) { return Read(&out, 4); }
    bool I16(std::int16_t& out) { return Read(&out, 2); }
    bool I32(std::int32_t& out) { return Read(&out, 4); }

    bool PeekU16(std::uint16_t& out) const {
        ByteReader copy(*this);
        return copy.U16(out);
    }

    bool Skip(std::size_t n) {
        if (n > remaining()) return false;
        pos_ += n;
        return true;
    }

    bool Bytes(std::size_t n, std::span<const std::uint8_t>& out) {
        if (n > remaining()) return false;
        out = data_.subspan(pos_, n);
        pos_ += n;
        return true;
    }

    // Moves to the next multiple of 4 from the start of the data; fails past the end.
    bool AlignTo4() { return Skip((4 - pos_ % 4) % 4); }

    // UTF-16 text up to its terminating zero, which must lie inside the data.
    bool Utf16z(std::u16string& out) {
        std::u16string text;
        for (std::size_t p = pos_; p + 2 <= data_.size(); p += 2) {
            const auto unit = static_cast<char16_t>(data_[p] | (data_[p + 1] << 8));
            if (unit == 0) {
                out = std::move(text);
                pos_ = p + 2;
                return true;
            }
            text.push_back(unit);
        }
        return false;
    }

    // 0xFFFF then an ordinal, or zero-terminated text.
    bool NameOrOrdinal(NameOrId& out) {
        std::uint16_t first = 0;
        if (!PeekU16(first)) return false;
        if (first == 0xFFFF) {
            if (remaining() < 4) return false;
            std::uint16_t ordinal = 0;
            Skip(2);
            U16(ordinal);
            out = ordinal;
            return true;
        }
        std::u16string text;
        if (!Utf16z(text)) return false;
        out = std::move(text);
        return true;
    }

private:
    template <class T>
    bool Read(T* out, std::size_t n) {
        if (n > remaining()) return false;
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(data_[pos_ + i]) << (8 * i);
        *out = static_cast<T>(v);
        pos_ += n;
        return true;
    }

    std::span<const std::uint8_t> data_;
    std::size_t pos_;
};

using base::Fail;

inline std::string At(std::size_t offset) { return " (offset " + std::to_string(offset) + ")"; }

}  // namespace korvane::res::detail
