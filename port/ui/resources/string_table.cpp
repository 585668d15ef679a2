// RT_STRING blocks: sixteen strings, each a UTF-16 length then that many units.
#include "port/ui/resources/byte_reader.h"
#include "port/ui/resources/resources.h"

namespace korvane::res {

// The slots are read in order with nothing between them, so one bad length fails the whole block.
// Bytes after the sixteenth string are ignored.
Result<std::vector<std::u16string>> ParseStringBlock(std::span<const std::uint8_t> data) {
    using Block = std::vector<std::u16string>;
    detail::ByteReader r(data);
    // All sixteen slots exist from the start, so a caller may index a successful result with id %
    // 16 unchecked.
    Block strings(16);
    for (std::size_t i = 0; i < strings.size(); ++i) {
        std::uint16_t length = 0;
        std::span<const std::uint8_t> units;
        if (!r.U16(length)) return detail::Fail("string block: entry " + std::to_string(i) + " missing");
        // The length counts units, not bytes: 3 takes 6 bytes. The span is therefore even and
        // units[u + 1] below stays inside it.
        if (!r.Bytes(std::size_t{length} * 2, units)) {
            return detail::Fail("string block: entry " + std::to_string(i) + " runs past the end" +
                                       detail::At(r.pos()));
        }
        std::u16string& s = strings[i];
        s.reserve(length);
        for (std::size_t u = 0; u < units.size(); u += 2) {
            s.push_back(static_cast<char16_t>(units[u] | (units[u + 1] << 8)));
        }
    }
    return strings;
}

std::optional<std::u16string> LoadStringResource(const std::vector<Resource>& all, std::uint16_t id,
                                                 std::uint16_t language) {
    // Id 101, for example, is in block 101 / 16 + 1 = 7 at index 101 % 16 = 5.
    const Resource* block = FindResource(all, kTypeString, static_cast<std::uint16_t>(id / 16 + 1), language);
    if (!block) return std::nullopt;
    auto strings = ParseStringBlock(block->data);
    // An unused slot in a block has length 0: the string does not exist.
    if (!strings || (*strings)[id % 16].empty()) return std::nullopt;
    return std::move((*strings)[id % 16]);
}

}  // namespace korvane::res
