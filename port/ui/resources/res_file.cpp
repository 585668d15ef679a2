// The .res container: a run of entries, each a header (sizes, type, name,
// language) and its data, every entry starting on a DWORD boundary.
#include <algorithm>

#include "port/ui/resources/byte_reader.h"
#include "port/ui/resources/resources.h"

namespace korvane::res {
namespace {

using detail::At;
using detail::ByteReader;
using detail::Fail;

constexpr std::size_t kMinHeaderSize = 32;  // sizes, two ordinals, the fixed tail

char16_t AsciiUpper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

// Resource names compare as the system compares them: ASCII case folded.
bool SameName(const NameOrId& a, const NameOrId& b) {
    if (a.index() != b.index()) return false;
    if (const auto* id = std::get_if<std::uint16_t>(&a)) return *id == std::get<std::uint16_t>(b);
    const auto& x = std::get<std::u16string>(a);
    const auto& y = std::get<std::u16string>(b);
    return std::equal(x.begin(), x.end(), y.begin(), y.end(),
                      [](char16_t l, char16_t r) { return AsciiUpper(l) == AsciiUpper(r); });
}

bool IsOrdinal(const NameOrId& n, std::uint16_t value) {
    const auto* id = std::get_if<std::uint16_t>(&n);
    return id && *id == value;
}

}  // namespace

Result<std::vector<Resource>> ParseResFile(std::span<const std::uint8_t> image) {
    if (image.empty()) return Fail("res: empty file");
    std::vector<Resource> out;
    std::size_t offset = 0;
    bool first = true;
    while (offset < image.size()) {
        ByteReader r(image, offset);
        std::uint32_t dataSize = 0, headerSize = 0;
        if (!r.U32(dataSize) || !r.U32(headerSize)) {
            return Fail("res: entry header truncated" + At(offset));
        }
        if (headerSize < kMinHeaderSize || headerSize % 4 != 0) {
            return Fail("res: bad header size " + std::to_string(headerSize) + At(offset));
        }
        if (headerSize > image.size() - offset) {
            return Fail("res: header runs past the end" + At(offset));
        }
        // The header's fields must lie inside its declared size.
        const std::size_t headerEnd = offset + headerSize;
        ByteReader h(image.first(headerEnd), r.pos());
        Resource res;
        std::uint32_t dataVersion = 0, version = 0, characteristics = 0;
        std::uint16_t memoryFlags = 0;
        if (!h.NameOrOrdinal(res.type) || !h.NameOrOrdinal(res.name) || !h.AlignTo4() || !h.U32(dataVersion) ||
            !h.U16(memoryFlags) || !h.U16(res.language) || !h.U32(version) || !h.U32(characteristics)) {
            return Fail("res: type, name or fields run past the header" + At(offset));
        }
        if (dataSize > image.size() - headerEnd) {
            return Fail("res: data runs past the end" + At(offset));
        }
        res.data = image.subspan(headerEnd, dataSize);
        if (first) {
            // A .res file opens with an empty entry of type 0 and name 0.
            if (dataSize != 0 || !IsOrdinal(res.type, 0) || !IsOrdinal(res.name, 0)) {
                return Fail("res: not a resource file (no leading empty entry)");
            }
            first = false;
        } else {
            out.push_back(std::move(res));
        }
        // The last entry may end without its padding.
        offset = headerEnd + dataSize;
        offset += (4 - offset % 4) % 4;
    }
    return out;
}

const Resource* FindResource(const std::vector<Resource>& all, const NameOrId& type, const NameOrId& name,
                             std::uint16_t language) {
    for (const Resource& r : all) {
        if (SameName(r.type, type) && SameName(r.name, name) && (language == 0 || r.language == language)) return &r;
    }
    return nullptr;
}

}  // namespace korvane::res
