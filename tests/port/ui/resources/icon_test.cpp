// Icon images decoded pixel by pixel from small hand-built DIBs, and the choice
// of image for a wanted size.
#include <gtest/gtest.h>

#include "bytes.h"
#include "port/ui/resources/resources.h"

namespace korvane::res {
namespace {

using testing::Bytes;

// One image described by its pixels, from which MakeDib builds the bytes, and the ARGB values that
// decoding them must give.
struct DibCase {
    const char* name;
    int width, height, bitCount;
    std::vector<std::uint32_t> palette;   // 0x00RRGGBB
    std::uint32_t colorsUsed;             // biClrUsed
    std::vector<std::uint32_t> pixels;    // top row first: indices, 0xRRGGBB or 0xAARRGGBB
    std::vector<int> mask;                // top row first, 1 = transparent
    std::vector<std::uint32_t> expected;  // ARGB, top row first
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of DibCase.
// Failure messages then show the case's name.
void PrintTo(const DibCase& c, std::ostream* os) { *os << c.name; }

// Packs a DIB as an icon stores it: rows from the bottom, each padded to 32 bits.
std::vector<std::uint8_t> MakeDib(const DibCase& c) {
    Bytes b;
    // Rounds the row's bits up to whole 32-bit units: 3 pixels of 4 bits are 12 bits and take 4
    // bytes, while 3 pixels of 24 bits are 72 bits and take 12.
    const std::size_t xorStride = (static_cast<std::size_t>(c.width) * c.bitCount + 31) / 32 * 4;
    const std::size_t andStride = (static_cast<std::size_t>(c.width) + 31) / 32 * 4;
    // The height is doubled because it counts the colour rows and the mask rows.
    b.u32(40).u32(static_cast<std::uint32_t>(c.width)).u32(static_cast<std::uint32_t>(c.height * 2)).u16(1);
    b.u16(static_cast<std::uint16_t>(c.bitCount)).u32(0).u32(0).u32(0).u32(0).u32(c.colorsUsed).u32(0);
    // Palette entries are stored as blue, green, red and a zero byte.
    for (std::uint32_t rgb : c.palette) b.u8(rgb & 0xFF).u8((rgb >> 8) & 0xFF).u8((rgb >> 16) & 0xFF).u8(0);
    for (int y = c.height - 1; y >= 0; --y) {
        std::vector<std::uint8_t> row(xorStride, 0);
        for (int x = 0; x < c.width; ++x) {
            const std::uint32_t p = c.pixels[static_cast<std::size_t>(y * c.width + x)];
            if (c.bitCount <= 8) {
                const int bit = x * c.bitCount;
                // The leftmost pixel takes the highest bits of a byte. At 4 bits, pixel 0 is
                // shifted by 4 and pixel 1 by 0, so the indices 1 and 2 become 0x12.
                row[static_cast<std::size_t>(bit / 8)] |= static_cast<std::uint8_t>(p << (8 - c.bitCount - bit % 8));
            } else {
                const std::size_t at = static_cast<std::size_t>(x) * static_cast<std::size_t>(c.bitCount / 8);
                // Low byte first, so 0x112233 is stored as 33 22 11, and a 32-bit pixel has its
                // alpha last.
                for (int k = 0; k < c.bitCount / 8; ++k)
                    row[at + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(p >> (8 * k));
            }
        }
        b.raw(row);
    }
    // The mask follows the colour rows, also from the bottom up, with one bit per pixel whatever
    // the colour depth.
    for (int y = c.height - 1; y >= 0; --y) {
        std::vector<std::uint8_t> row(andStride, 0);
        for (int x = 0; x < c.width; ++x) {
            if (c.mask[static_cast<std::size_t>(y * c.width + x)])
                row[static_cast<std::size_t>(x / 8)] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
        }
        b.raw(row);
    }
    return b.data;
}

std::vector<std::uint32_t> Palette16() {
    std::vector<std::uint32_t> p(16);
    // Gives 16 distinct colours: entry 1 is 0x100E11 and entry 15 is 0xF000FF. Red and blue differ
    // in all but entry 0, so swapped channels would be noticed.
    for (std::uint32_t i = 0; i < 16; ++i) p[i] = 0x100000 * i + 0x000100 * (15 - i) + 0x11 * i;
    return p;
}

class ResourceDibDecode : public ::testing::TestWithParam<DibCase> {};

TEST_P(ResourceDibDecode, GivesTheExpectedPixels) {
    const DibCase& c = GetParam();
    // MakeDib's temporary lives until the end of this statement, which covers the whole decoding
    // call.
    auto image = DecodeIconImage(MakeDib(c));
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, c.width);
    EXPECT_EQ(image->height, c.height);
    EXPECT_EQ(image->argb, c.expected);
}

const std::vector<std::uint32_t> p16 = Palette16();

// A colour count of 0 stands for the full palette, 16 entries in the four-bit case, whereas the
// eight-bit case stores just the 3 it declares. Where the mask is 1 the expected value is 0,
// colour included. The lambda turns each case name into part of the test name, so names must be
// unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Formats, ResourceDibDecode,
    ::testing::Values(
        DibCase{"four_bit",
                3,
                2,
                4,
                p16,
                0,
                {1, 2, 15, 0, 7, 3},
                {0, 1, 0, 0, 0, 1},
                {0xFF000000 | p16[1], 0, 0xFF000000 | p16[15], 0xFF000000 | p16[0], 0xFF000000 | p16[7], 0}},
        // Nine pixels cross a byte; the mask's transparent pixel takes no colour.
        DibCase{"one_bit",
                9,
                1,
                1,
                {0x000000, 0xFFFFFF},
                2,
                {1, 0, 1, 1, 0, 0, 0, 0, 1},
                {0, 0, 0, 0, 0, 0, 0, 0, 1},
                {0xFFFFFFFF, 0xFF000000, 0xFFFFFFFF, 0xFFFFFFFF, 0xFF000000, 0xFF000000, 0xFF000000, 0xFF000000, 0}},
        DibCase{"eight_bit_short_palette",
                2,
                2,
                8,
                {0x102030, 0x405060, 0x708090},
                3,
                {2, 0, 1, 2},
                {0, 0, 0, 0},
                {0xFF708090, 0xFF102030, 0xFF405060, 0xFF708090}},
        // Three 3-byte pixels pad each row to 12 bytes.
        DibCase{"true_colour",
                3,
                2,
                24,
                {},
                0,
                {0x112233, 0x445566, 0x778899, 0xAABBCC, 0xDDEEFF, 0x010203},
                {0, 0, 1, 1, 0, 0},
                {0xFF112233, 0xFF445566, 0, 0, 0xFFDDEEFF, 0xFF010203}},
        // An alpha channel wins over the mask.
        DibCase{"alpha", 2, 1, 32, {}, 0, {0x80112233, 0xFF445566}, {1, 1}, {0x80112233, 0xFF445566}},
        // No alpha at all: an old-style image whose transparency is the mask's.
        DibCase{"alpha_all_zero", 2, 1, 32, {}, 0, {0x00112233, 0x00445566}, {0, 1}, {0xFF112233, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ResourceIconDecode, RejectsPngWithAReason) {
    const std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    auto image = DecodeIconImage(png);
    EXPECT_FALSE(image);
    // These 16 bytes are also too short for a DIB header, so the rejection alone would not show
    // that PNG was recognised. The message has to say so.
    EXPECT_NE(image.error().find("PNG"), std::string::npos);
}

// Fields that are not set here keep the defaults of GroupIconEntry.
GroupIconEntry Entry(std::uint8_t side, std::uint16_t bitCount, std::uint16_t id) {
    GroupIconEntry e;
    e.width = e.height = side;
    e.bitCount = bitCount;
    e.planes = 1;
    e.iconId = id;
    return e;
}

TEST(ResourceIconChoice, PrefersExactSizeThenLargerThenDeepest) {
    const std::vector<GroupIconEntry> group{Entry(48, 4, 1),  Entry(32, 4, 2),  Entry(16, 4, 3),
                                            Entry(48, 8, 4),  Entry(32, 8, 5),  Entry(16, 8, 6),
                                            Entry(48, 24, 7), Entry(32, 24, 8), Entry(16, 24, 9)};
    // Pairs of wanted size and expected id. For 20 there is no exact match, so the next larger
    // size, 32, is taken in its deepest version, id 8. For 64 nothing is large enough, and the
    // largest, 48, gives id 7.
    const std::pair<int, std::uint16_t> cases[] = {{32, 8}, {16, 9}, {48, 7}, {20, 8}, {8, 9}, {64, 7}};
    for (auto [size, id] : cases) {
        const GroupIconEntry* e = ChooseIconEntry(group, size);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->iconId, id) << "size " << size;
    }
    // Width 0 stands for 256 pixels.
    const std::vector<GroupIconEntry> big{Entry(48, 32, 1), Entry(0, 32, 2)};
    // Only the 256-pixel entry covers 200. Taking its width as a literal 0 would pick the 48-pixel
    // one instead.
    EXPECT_EQ(ChooseIconEntry(big, 200)->iconId, 2);
    EXPECT_EQ(ChooseIconEntry(big, 40)->iconId, 1);
    EXPECT_EQ(ChooseIconEntry({}, 32), nullptr);
}

}  // namespace
}  // namespace korvane::res
