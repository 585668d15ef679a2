// DLGTEMPLATEEX: the header, the optional font, then DWORD-aligned items.
#include "port/ui/resources/byte_reader.h"
#include "port/ui/resources/resources.h"

namespace korvane::res {
namespace {

using detail::At;
using detail::ByteReader;
using detail::Fail;

// The style bit that announces a font block after the caption. Misreading it would make the font
// bytes pass for the first item.
constexpr std::uint32_t kDsSetFont = 0x40;

// The template's menu and class: 0x0000 for none, else as a resource name.
bool MenuOrClass(ByteReader& r, NameOrId& out) {
    std::uint16_t first = 0;
    if (!r.PeekU16(first)) return false;
    // The peek leaves the cursor in place, so NameOrOrdinal still sees the first unit. Zero needs
    // its own case because NameOrOrdinal would turn it into empty text, not ordinal 0.
    if (first == 0) {
        r.Skip(2);
        out = std::uint16_t{0};
        return true;
    }
    return r.NameOrOrdinal(out);
}

bool ReadItem(ByteReader& r, DialogItem& item) {
    std::uint16_t extraCount = 0;
    std::span<const std::uint8_t> extra;
    // The order is the layout, and the chain stops at the first failed read. Alignment counts from
    // the start of the template: an item due at offset 50 begins at 52.
    if (!r.AlignTo4() || !r.U32(item.helpId) || !r.U32(item.exStyle) || !r.U32(item.style) || !r.I16(item.x) ||
        !r.I16(item.y) || !r.I16(item.cx) || !r.I16(item.cy) || !r.I32(item.id) || !r.NameOrOrdinal(item.windowClass) ||
        !r.NameOrOrdinal(item.title) || !r.U16(extraCount) || !r.Bytes(extraCount, extra)) {
        return false;
    }
    item.creationData.assign(extra.begin(), extra.end());
    return true;
}

}  // namespace

Result<DialogTemplate> ParseDialogTemplateEx(std::span<const std::uint8_t> data) {
    ByteReader r(data);
    DialogTemplate t;
    std::uint16_t count = 0;
    // These two are read and checked ahead of the rest so that a plain DLGTEMPLATE, which begins
    // with its style, is reported as the wrong kind and not as truncated.
    if (!r.U16(t.version) || !r.U16(t.signature)) return Fail("dialog: truncated header");
    if (t.version != 1 || t.signature != 0xFFFF) return Fail("dialog: not an extended template");
    if (!r.U32(t.helpId) || !r.U32(t.exStyle) || !r.U32(t.style) || !r.U16(count) || !r.I16(t.x) || !r.I16(t.y) ||
        !r.I16(t.cx) || !r.I16(t.cy)) {
        return Fail("dialog: truncated header");
    }
    if (!MenuOrClass(r, t.menu) || !MenuOrClass(r, t.windowClass) || !r.Utf16z(t.title)) {
        return Fail("dialog: menu, class or caption runs past the end" + At(r.pos()));
    }
    if (t.style & kDsSetFont) {
        if (!r.U16(t.pointSize) || !r.U16(t.weight) || !r.U8(t.italic) || !r.U8(t.charset) || !r.Utf16z(t.typeface)) {
            return Fail("dialog: font runs past the end" + At(r.pos()));
        }
    }
    // Each item takes at least 30 bytes; refuse a count the data cannot hold
    // before allocating for it.
    if (count > r.remaining() / 30) {
        return Fail("dialog: " + std::to_string(count) + " items cannot fit in the data");
    }
    t.items.reserve(count);
    for (std::uint16_t i = 0; i < count; ++i) {
        DialogItem item;
        // Taken before the read because a failed item leaves the cursor partway through; the
        // message should give where the item began.
        const std::size_t start = r.pos();
        if (!ReadItem(r, item)) {
            return Fail("dialog: item " + std::to_string(i + 1) + " of " + std::to_string(count) +
                                        " runs past the end" + At(start));
        }
        t.items.push_back(std::move(item));
    }
    return t;
}

}  // namespace korvane::res
