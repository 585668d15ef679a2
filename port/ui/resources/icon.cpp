// Icon groups and icon images. An image is a BITMAPINFOHEADER DIB whose height
// counts the XOR bitmap and the AND mask together, rows stored from the bottom.
#include <algorithm>
#include <array>
#include <cstdlib>

#include "port/ui/resources/byte_reader.h"
#include "port/ui/resources/resources.h"

namespace korvane::res {
namespace {

using detail::ByteReader;
using detail::Fail;

constexpr std::array<std::uint8_t, 8> kPngSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// Limits width and visible height alike. The largest colour bitmap is then 256 * 256 * 4 = 262144
// bytes, so the size arithmetic below cannot overflow.
constexpr std::int32_t kMaxIconSide = 256;

// Bytes per row, padded to a multiple of 4 as DIB rows are. A 33-pixel row at 1 bit gives (33 +
// 31) / 32 * 4 = 8 bytes.
std::size_t Stride(std::size_t width, std::size_t bitCount) { return (width * bitCount + 31) / 32 * 4; }

// The directory stores a side in one byte, which cannot hold 256, so 0 stands for it.
int EntrySide(std::uint8_t v) { return v == 0 ? 256 : v; }

}  // namespace

Result<std::vector<GroupIconEntry>> ParseGroupIcon(std::span<const std::uint8_t> data) {
    using Entries = std::vector<GroupIconEntry>;
    ByteReader r(data);
    std::uint16_t reserved = 0, type = 0, count = 0;
    if (!r.U16(reserved) || !r.U16(type) || !r.U16(count)) return Fail("icon group: truncated header");
    if (reserved != 0 || type != 1) return Fail("icon group: not an icon directory");
    if (count == 0) return Fail("icon group: no images");
    // An entry is four bytes, two words, a dword and a word, 14 bytes in all. This check is what
    // allows the loop below to ignore the results of its reads.
    if (count > r.remaining() / 14) {
        return Fail("icon group: " + std::to_string(count) + " entries do not fit in " +
                             std::to_string(data.size()) + " bytes");
    }
    Entries entries(count);
    for (GroupIconEntry& e : entries) {
        std::uint8_t entryReserved = 0;
        r.U8(e.width);
        r.U8(e.height);
        r.U8(e.colorCount);
        r.U8(entryReserved);
        r.U16(e.planes);
        r.U16(e.bitCount);
        r.U32(e.bytesInRes);
        r.U16(e.iconId);
    }
    return entries;
}

Result<IconImage> DecodeIconImage(std::span<const std::uint8_t> data) {
    // Tested first so that a PNG gets its own message; its first four bytes would otherwise be
    // taken for a header size.
    if (data.size() >= kPngSignature.size() && std::equal(kPngSignature.begin(), kPngSignature.end(), data.begin())) {
        return Fail("icon image: PNG images are not supported");
    }
    ByteReader r(data);
    std::uint32_t headerSize = 0, compression = 0, sizeImage = 0, colorsUsed = 0, colorsImportant = 0;
    std::int32_t width = 0, height = 0, xPels = 0, yPels = 0;
    std::uint16_t planes = 0, bitCount = 0;
    if (!r.U32(headerSize) || !r.I32(width) || !r.I32(height) || !r.U16(planes) || !r.U16(bitCount) ||
        !r.U32(compression) || !r.U32(sizeImage) || !r.I32(xPels) || !r.I32(yPels) || !r.U32(colorsUsed) ||
        !r.U32(colorsImportant)) {
        return Fail("icon image: truncated bitmap header");
    }
    // The fields read above fill 40 bytes. A longer header is accepted and its extra bytes are
    // skipped when the reader restarts at headerSize.
    if (headerSize < 40 || headerSize > data.size()) {
        return Fail("icon image: bad header size " + std::to_string(headerSize));
    }
    // The stored height covers the XOR bitmap and the AND mask.
    if (width <= 0 || width > kMaxIconSide || height <= 0 || height % 2 != 0 || height / 2 > kMaxIconSide) {
        return Fail("icon image: bad size " + std::to_string(width) + " x " + std::to_string(height));
    }
    if (planes != 1) return Fail("icon image: " + std::to_string(planes) + " planes");
    if (bitCount != 1 && bitCount != 4 && bitCount != 8 && bitCount != 24 && bitCount != 32) {
        return Fail("icon image: unsupported bit count " + std::to_string(bitCount));
    }
    if (compression != 0) return Fail("icon image: compressed bitmaps are not supported");

    const std::uint32_t paletteMax = bitCount <= 8 ? 1u << bitCount : 0;
    // Zero colours used means a full table: 16 entries at 4 bits, 256 at 8. A smaller count
    // shortens the palette, and with it the offset at which the colour bitmap starts. Above 8 bits
    // no palette is read.
    const std::uint32_t paletteSize = bitCount <= 8 ? (colorsUsed == 0 ? paletteMax : colorsUsed) : 0;
    if (paletteSize > paletteMax) {
        return Fail("icon image: " + std::to_string(colorsUsed) + " colours for " +
                               std::to_string(bitCount) + " bits per pixel");
    }
    r = ByteReader(data, headerSize);
    std::span<const std::uint8_t> palette, xorBits, andBits;
    const auto w = static_cast<std::size_t>(width), h = static_cast<std::size_t>(height / 2);
    const std::size_t xorStride = Stride(w, bitCount), andStride = Stride(w, 1);
    // The palette, colour bitmap and mask follow one another without gaps, so the order of these
    // three reads fixes where each begins. Checking the whole blocks here lets the pixel loops
    // index them directly.
    if (!r.Bytes(std::size_t{paletteSize} * 4, palette))
        return Fail("icon image: palette runs past the end");
    if (!r.Bytes(xorStride * h, xorBits)) return Fail("icon image: colour bitmap runs past the end");
    if (!r.Bytes(andStride * h, andBits)) return Fail("icon image: AND mask runs past the end");

    IconImage image{width, height / 2, std::vector<std::uint32_t>(w * h)};
    bool anyAlpha = false;
    for (std::size_t y = 0; y < h; ++y) {
        // Output rows run from the top, stored rows from the bottom: with h = 32, output row 0
        // comes from stored row 31.
        const std::uint8_t* src = xorBits.data() + (h - 1 - y) * xorStride;
        std::uint32_t* dst = image.argb.data() + y * w;
        for (std::size_t x = 0; x < w; ++x) {
            std::uint32_t pixel = 0;
            if (bitCount <= 8) {
                const std::size_t bit = x * bitCount;
                // The leftmost pixel sits in the highest bits of a byte. At 4 bits, x = 2 starts
                // at bit 8 and shifts byte 1 by 4, while x = 3 starts at bit 12 and shifts it by
                // 0.
                const unsigned shift = static_cast<unsigned>(8 - bitCount - bit % 8);
                const std::uint32_t index = (src[bit / 8] >> shift) & (paletteMax - 1);
                // A shortened palette can be smaller than the index range: with 10 colours at 4
                // bits, index 12 would read beyond the table.
                if (index >= paletteSize) {
                    return Fail("icon image: colour index " + std::to_string(index) + " past a palette of " +
                                           std::to_string(paletteSize));
                }
                // Palette entries are blue, green, red and an unused byte, so the pixel is made
                // opaque until the mask is applied.
                const std::uint8_t* q = palette.data() + index * 4;
                pixel = 0xFF000000u | std::uint32_t{q[2]} << 16 | std::uint32_t{q[1]} << 8 | q[0];
            } else if (bitCount == 24) {
                const std::uint8_t* p = src + x * 3;
                pixel = 0xFF000000u | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
            } else {
                const std::uint8_t* p = src + x * 4;
                pixel = std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
                // Some 32-bit icons leave the alpha byte at zero everywhere. Taken literally they
                // would be invisible, so one non-zero alpha is needed before the channel counts.
                anyAlpha = anyAlpha || p[3] != 0;
            }
            dst[x] = pixel;
        }
    }
    // A 32-bit image with an alpha channel carries its own transparency; all
    // others take it from the AND mask. A set mask bit over a non-black pixel
    // would invert the screen, which has no ARGB form: it becomes transparent.
    if (bitCount != 32 || !anyAlpha) {
        for (std::size_t y = 0; y < h; ++y) {
            const std::uint8_t* mask = andBits.data() + (h - 1 - y) * andStride;
            std::uint32_t* dst = image.argb.data() + y * w;
            for (std::size_t x = 0; x < w; ++x) {
                // Mask bits run from the high bit down: pixel 10 is bit 5 of byte 1. Clearing the
                // whole pixel, not just its alpha, leaves no colour behind, and the other branch
                // gives opaque alpha to pixels that had none.
                const bool transparent = (mask[x / 8] >> (7 - x % 8)) & 1;
                dst[x] = transparent ? 0 : (dst[x] | 0xFF000000u);
            }
        }
    }
    return image;
}

// Returns a pointer into the caller's vector, valid as long as that vector is unchanged, or null
// when it is empty.
const GroupIconEntry* ChooseIconEntry(const std::vector<GroupIconEntry>& entries, int size) {
    const GroupIconEntry* best = nullptr;
    // Lower ranks are better: exact, then larger (closest first), then smaller (closest first).
    auto rank = [size](const GroupIconEntry& e) {
        const int side = EntrySide(e.width);
        if (side == size) return 0;
        // For size 32, a side of 32 ranks 0, 48 ranks 17 and 16 ranks 1016. A larger side adds at
        // most 256, so the 1000 keeps smaller images behind larger ones.
        return side > size ? 1 + (side - size) : 1000 + (size - side);
    };
    for (const GroupIconEntry& e : entries) {
        // Equal ranks go to the higher bit count; if that ties too, the earlier entry stays.
        if (!best || rank(e) < rank(*best) || (rank(e) == rank(*best) && e.bitCount > best->bitCount)) best = &e;
    }
    return best;
}

Result<IconImage> LoadGroupIconImage(const std::vector<Resource>& all, const NameOrId& group, int size,
                                     std::uint16_t language) {
    const Resource* groupRes = FindResource(all, kTypeGroupIcon, group, language);
    if (!groupRes) return Fail("icon: no such icon group");
    auto entries = ParseGroupIcon(groupRes->data);
    if (!entries) return entries.failure();
    // The entry cannot be null, because ParseGroupIcon fails on a group without images.
    const GroupIconEntry* entry = ChooseIconEntry(*entries, size);
    // Searches in the language of the group actually found, not the one asked for, so that a group
    // is not paired with another language's image of the same ID. A group with language 0 accepts
    // an image in any language.
    const Resource* imageRes = FindResource(all, kTypeIcon, entry->iconId, groupRes->language);
    if (!imageRes) return Fail("icon: image " + std::to_string(entry->iconId) + " missing");
    return DecodeIconImage(imageRes->data);
}

}  // namespace korvane::res
