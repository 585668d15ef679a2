/*
 * Turns rendered pixels into the bytes of an .ico. EncodeIconImage lays out one image as header,
 * optional palette, XOR rows and AND rows; BuildIco then puts a directory in front of the finished
 * images and works out where each one starts. Put16 and Put32 write numbers low byte first,
 * whatever the host's byte order. At 4 and 8 bits the palette is mixed from the artwork's own
 * colour constants, and each opaque pixel stores the index of its closest entry.
 */
#include "ico_writer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace korvane::tools {
namespace {

struct Rgb8 {
    std::uint8_t r = 0, g = 0, b = 0;
};

Rgb8 To8(Rgb c) {
    // Clamping comes before the cast, so a value slightly out of range cannot wrap round; 0.5
    // gives 127.5, which rounds to 128.
    auto channel = [](float v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); };
    return {channel(c.r), channel(c.g), channel(c.b)};
}

// Entry 0 is black, the colour under the AND mask. The rest follow the artwork:
// steps down the badge's gradient, each blended towards the glyph's white, so
// antialiased glyph edges find a close colour.
std::vector<Rgb8> MakePalette(int entries) {
    // With 16 entries, black, 7 * 2 blends and white fill the table exactly. With 256 they make 1
    // + 32 * 7 + 1 = 226, and the grey ramp supplies the other 30.
    const int gradientSteps = entries == 16 ? 7 : 32;
    const int blendSteps = entries == 16 ? 2 : 7;  // blends short of pure white
    std::vector<Rgb8> palette{Rgb8{}};
    for (int g = 0; g < gradientSteps; ++g) {
        const Rgb badge = Mix(kBadgeTop, kBadgeBottom, static_cast<float>(g) / static_cast<float>(gradientSteps - 1));
        for (int w = 0; w < blendSteps; ++w) {
            palette.push_back(To8(Mix(badge, kGlyph, static_cast<float>(w) / static_cast<float>(blendSteps))));
        }
    }
    palette.push_back(To8(kGlyph));
    // Pad with a grey ramp up to the table's size.
    for (int i = 1; static_cast<int>(palette.size()) < entries; ++i) {
        const auto v = static_cast<std::uint8_t>(i * 255 / (entries - 1));
        palette.push_back({v, v, v});
    }
    // Padding can only add entries, so step counts that overshoot the table are caught here,
    // before an index could outgrow its bit depth.
    if (static_cast<int>(palette.size()) != entries) throw std::logic_error("palette size");
    return palette;
}

std::uint8_t Nearest(const std::vector<Rgb8>& palette, Rgb8 c) {
    int best = 0, bestDistance = std::numeric_limits<int>::max();
    for (std::size_t i = 0; i < palette.size(); ++i) {
        const int dr = palette[i].r - c.r, dg = palette[i].g - c.g, db = palette[i].b - c.b;
        const int distance = dr * dr + dg * dg + db * db;
        // The strict comparison keeps the lowest index when two entries are equally close. The
        // largest distance, 3 * 255 * 255, fits easily in an int.
        if (distance < bestDistance) {
            bestDistance = distance;
            best = static_cast<int>(i);
        }
    }
    return static_cast<std::uint8_t>(best);
}

void Put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}

std::size_t Stride(int width, int bitCount) {
    // Rows are padded to whole 32-bit units: 48 pixels at 4 bits are 192 bits, or 24 bytes, while
    // a 16-pixel mask row needs 2 bytes but takes 4.
    return ((static_cast<std::size_t>(width) * static_cast<std::size_t>(bitCount) + 31) / 32) * 4;
}

}  // namespace

IcoImage EncodeIconImage(const std::vector<ArtworkPixel>& pixels, int size, int bitCount) {
    // BuildIco stores the size in a single byte, hence the upper limit.
    if (size < 1 || size > 255 || pixels.size() != static_cast<std::size_t>(size) * static_cast<std::size_t>(size)) {
        throw std::invalid_argument("icon size");
    }
    if (bitCount != 4 && bitCount != 8 && bitCount != 24) throw std::invalid_argument("bit count");

    const int paletteEntries = bitCount <= 8 ? 1 << bitCount : 0;
    const std::vector<Rgb8> palette = paletteEntries ? MakePalette(paletteEntries) : std::vector<Rgb8>{};
    const std::size_t xorStride = Stride(size, bitCount), andStride = Stride(size, 1);
    const auto rows = static_cast<std::size_t>(size);

    IcoImage image{size, bitCount, {}};
    std::vector<std::uint8_t>& dib = image.dib;
    // The 40-byte header; the order and width of these calls are its layout.
    Put32(dib, 40);
    Put32(dib, static_cast<std::uint32_t>(size));
    Put32(dib, static_cast<std::uint32_t>(size * 2));  // XOR bitmap and AND mask together
    Put16(dib, 1);
    Put16(dib, static_cast<std::uint32_t>(bitCount));
    Put32(dib, 0);  // BI_RGB
    Put32(dib, static_cast<std::uint32_t>((xorStride + andStride) * rows));
    Put32(dib, 0);
    Put32(dib, 0);
    Put32(dib, 0);  // every palette entry is used
    Put32(dib, 0);
    for (const Rgb8& c : palette) {
        // Palette entries are stored blue first, with a zero fourth byte.
        dib.insert(dib.end(), {c.b, c.g, c.r, 0});
    }

    const std::size_t xorStart = dib.size();
    // The zero fill matters: transparent pixels are skipped below and stay black, mask and 4-bit
    // values are ORed in, and row padding is never written. The row pointers are taken after this
    // resize, since growing the vector could move its data.
    dib.resize(xorStart + (xorStride + andStride) * rows, 0);
    const std::size_t andStart = xorStart + xorStride * rows;
    for (int y = 0; y < size; ++y) {
        // DIB rows run from the bottom.
        const auto row = static_cast<std::size_t>(size - 1 - y);
        std::uint8_t* xorRow = dib.data() + xorStart + row * xorStride;
        std::uint8_t* andRow = dib.data() + andStart + row * andStride;
        for (int x = 0; x < size; ++x) {
            const ArtworkPixel& p = pixels[static_cast<std::size_t>(y) * rows + static_cast<std::size_t>(x)];
            const bool transparent = p.coverage < 0.5f;
            if (transparent) {
                // The leftmost pixel is the highest bit: x = 10 sets 0x20 in byte 1.
                andRow[x / 8] = static_cast<std::uint8_t>(andRow[x / 8] | (0x80 >> (x % 8)));
                continue;  // black XOR under a set mask bit leaves the screen unchanged
            }
            const Rgb8 c = To8(p.color);
            if (bitCount == 24) {
                std::uint8_t* px = xorRow + static_cast<std::size_t>(x) * 3;
                px[0] = c.b;
                px[1] = c.g;
                px[2] = c.r;
            } else if (bitCount == 8) {
                xorRow[x] = Nearest(palette, c);
            } else {
                const std::uint8_t index = Nearest(palette, c);
                // Two pixels share a byte, the even x in the high half: index 3 followed by index
                // 5 gives 0x35.
                xorRow[x / 2] = static_cast<std::uint8_t>(xorRow[x / 2] | (x % 2 ? index : index << 4));
            }
        }
    }
    return image;
}

std::vector<std::uint8_t> BuildIco(const std::vector<IcoImage>& images) {
    std::vector<std::uint8_t> out;
    Put16(out, 0);
    Put16(out, 1);  // icon, not cursor
    Put16(out, static_cast<std::uint32_t>(images.size()));
    // The first image follows the 6-byte header and the 16-byte entries, so nine images start at
    // 150. Each entry then advances the offset by its own data size, which holds only while both
    // loops visit the images in the same order.
    std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * images.size());
    for (const IcoImage& image : images) {
        out.push_back(static_cast<std::uint8_t>(image.size));
        out.push_back(static_cast<std::uint8_t>(image.size));
        // The colour count is a byte: 0 stands for 256 colours and for true colour.
        out.push_back(static_cast<std::uint8_t>(image.bitCount == 4 ? 16 : 0));
        out.push_back(0);
        Put16(out, 1);
        Put16(out, static_cast<std::uint32_t>(image.bitCount));
        Put32(out, static_cast<std::uint32_t>(image.dib.size()));
        Put32(out, offset);
        offset += static_cast<std::uint32_t>(image.dib.size());
    }
    for (const IcoImage& image : images) {
        out.insert(out.end(), image.dib.begin(), image.dib.end());
    }
    return out;
}

}  // namespace korvane::tools
