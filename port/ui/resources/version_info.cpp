// VS_VERSIONINFO: a tree of nodes, each a length, a value length, a type, a
// key, a DWORD-aligned value and DWORD-aligned children, all inside its length.
#include "port/ui/resources/byte_reader.h"
#include "port/ui/resources/resources.h"

namespace korvane::res {
namespace {

using detail::At;
using detail::ByteReader;
using detail::Fail;

constexpr std::uint32_t kFixedSignature = 0xFEEF04BD;
constexpr std::size_t kFixedInfoSize = 52;

// The value is a view into the caller's bytes, so a node must not outlive them. Child offsets
// count from the start of the whole resource, not from the node, and can go straight back into
// ReadNode.
struct Node {
    std::u16string key;
    std::uint16_t type = 0;  // 1: text value, 0: binary
    std::span<const std::uint8_t> value;
    std::vector<std::size_t> children;  // offsets of the child nodes
};

// Reads the node at `offset`; its length must lie inside `limit` bytes of `data`.
// Value lengths count bytes for binary values and UTF-16 units for text.
base::Status ReadNode(std::span<const std::uint8_t> data, std::size_t offset, std::size_t limit, Node& node,
                      std::size_t& end) {
    // Cutting only the tail with first(limit) keeps positions counted from the start of the
    // resource, which the alignment arithmetic and the offsets in error texts depend on.
    ByteReader head(data.first(limit), offset);
    std::uint16_t length = 0, valueLength = 0;
    if (!head.U16(length) || !head.U16(valueLength) || !head.U16(node.type)) {
        return Fail("version: node header truncated" + At(offset));
    }
    // Six bytes are the three header fields just read. Having read them proves that limit - offset
    // is at least 6, so the subtraction cannot wrap.
    if (length < 6 || length > limit - offset) {
        return Fail("version: node length " + std::to_string(length) + " does not fit" + At(offset));
    }
    if (node.type > 1) {
        return Fail("version: bad node type " + std::to_string(node.type) + At(offset));
    }
    end = offset + length;
    // A second reader stops at the node's own end, so its key and value cannot take bytes from a
    // sibling.
    ByteReader r(data.first(end), head.pos());
    // A value length of 5 means 10 bytes for a text node but 5 for a binary one.
    const std::size_t valueBytes = node.type == 1 ? std::size_t{valueLength} * 2 : valueLength;
    // Alignment is asked for only when there is a value, because a node without one may end right
    // after its key, with no padding.
    if (!r.Utf16z(node.key) || (valueBytes > 0 && !r.AlignTo4()) || !r.Bytes(valueBytes, node.value)) {
        return Fail("version: key or value of a node runs past its length" + At(offset));
    }
    // Children follow, each on a DWORD boundary; the last may end unpadded.
    std::size_t child = r.pos();
    // Rounds up to a multiple of 4: 38 becomes 40, while 40 stays, thanks to the outer % 4.
    child += (4 - child % 4) % 4;
    while (child < end) {
        ByteReader probe(data.first(end), child);
        std::uint16_t childLength = 0;
        // Only the child's length is checked here; its key and value are read when the caller
        // passes the offset to ReadNode. The minimum of 6 also makes each round move forward, so a
        // zero length cannot loop forever.
        if (!probe.U16(childLength) || childLength < 6 || childLength > end - child) {
            return Fail("version: child node does not fit in its parent" + At(child));
        }
        node.children.push_back(child);
        const std::size_t childEnd = child + childLength;
        // Padding may carry the position past the end after the last child, for example from 61 to
        // 64 with the end at 61. That simply ends the loop.
        child = childEnd + (4 - childEnd % 4) % 4;
    }
    return {};
}

// Stops at the first zero unit or at the end of the value, whichever comes first, so an
// unterminated text is accepted too. An odd last byte is ignored.
std::u16string Text(std::span<const std::uint8_t> value) {
    std::u16string s;
    for (std::size_t i = 0; i + 1 < value.size(); i += 2) {
        const auto unit = static_cast<char16_t>(value[i] | (value[i + 1] << 8));
        if (unit == 0) break;  // the stored length counts the terminator
        s.push_back(unit);
    }
    return s;
}

}  // namespace

// Walks root, blocks, their children and the string entries, bounding each ReadNode by the end of
// the parent. One malformed node on the way fails the whole parse, so no partial result gets out.
Result<VersionInfo> ParseVersionInfo(std::span<const std::uint8_t> data) {
    VersionInfo info;
    Node root;
    std::size_t rootEnd = 0;
    if (auto read = ReadNode(data, 0, data.size(), root, rootEnd); !read) return read.failure();
    if (root.key != u"VS_VERSION_INFO") return Fail("version: root is not VS_VERSION_INFO");
    // A root without a fixed part is accepted and leaves the numeric fields at zero; a present one
    // must have the exact size.
    if (root.value.size() != kFixedInfoSize && !root.value.empty()) {
        return Fail("version: fixed part of " + std::to_string(root.value.size()) + " bytes");
    }
    if (!root.value.empty()) {
        ByteReader f(root.value);
        std::uint32_t signature = 0, structVersion = 0;
        // The signature, the structure version and the eleven fields below are 13 DWORDs, 52 bytes
        // in all. The size check above covers them, so these reads need no test of their own. The
        // list must keep the stored order.
        f.U32(signature);
        f.U32(structVersion);
        if (signature != kFixedSignature) return Fail("version: bad fixed-part signature");
        for (std::uint32_t* field : {&info.fileVersionMS, &info.fileVersionLS, &info.productVersionMS,
                                     &info.productVersionLS, &info.fileFlagsMask, &info.fileFlags, &info.fileOS,
                                     &info.fileType, &info.fileSubtype, &info.fileDateMS, &info.fileDateLS}) {
            f.U32(*field);
        }
    }
    for (std::size_t blockAt : root.children) {
        Node block;
        std::size_t blockEnd = 0;
        if (auto read = ReadNode(data, blockAt, rootEnd, block, blockEnd); !read) return read.failure();
        for (std::size_t childAt : block.children) {
            Node child;
            std::size_t childEnd = 0;
            if (auto read = ReadNode(data, childAt, blockEnd, child, childEnd); !read) return read.failure();
            // Blocks and keys that match neither branch are skipped, but only after their nodes
            // have parsed.
            if (block.key == u"StringFileInfo") {
                VersionInfo::StringTable table{child.key, {}};
                for (std::size_t stringAt : child.children) {
                    Node entry;
                    std::size_t entryEnd = 0;
                    if (auto read = ReadNode(data, stringAt, childEnd, entry, entryEnd); !read) return read.failure();
                    table.entries.emplace_back(entry.key, Text(entry.value));
                }
                info.stringTables.push_back(std::move(table));
            } else if (block.key == u"VarFileInfo" && child.key == u"Translation") {
                // Each translation is two 16-bit numbers, so 8 bytes give two pairs and an empty
                // value gives none.
                if (child.value.size() % 4 != 0) {
                    return Fail("version: translation of " + std::to_string(child.value.size()) + " bytes");
                }
                ByteReader t(child.value);
                while (t.remaining() >= 4) {
                    std::uint16_t language = 0, codePage = 0;
                    t.U16(language);
                    t.U16(codePage);
                    info.translations.emplace_back(language, codePage);
                }
            }
        }
    }
    return info;
}

}  // namespace korvane::res
