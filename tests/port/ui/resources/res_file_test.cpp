// The .res container and resource lookup, on a small hand-built file.
#include <gtest/gtest.h>

#include "bytes.h"
#include "port/ui/resources/resources.h"

namespace korvane::res {
namespace {

using testing::Bytes;

// Appends one .res entry: data size, header size, header, then data. The header is built in a
// buffer of its own because its size must be written before it, and the 8 added there counts the
// two size words themselves. With two ordinals of 4 bytes each and 16 bytes of fixed fields, that
// gives 8 + 24 = 32.
void Entry(Bytes& b, const NameOrId& type, const NameOrId& name, std::uint16_t language,
           const std::vector<std::uint8_t>& data, bool pad = true) {
    Bytes header;
    for (const NameOrId* n : {&type, &name}) {
        if (const auto* id = std::get_if<std::uint16_t>(n)) {
            header.ordinal(*id);
        } else {
            header.text(std::get<std::u16string>(*n));
        }
    }
    header.align4().u32(0).u16(0x1030).u16(language).u32(0).u32(0);
    b.u32(static_cast<std::uint32_t>(data.size())).u32(static_cast<std::uint32_t>(8 + header.size()));
    b.raw(header.data).raw(data);
    // The padding is not counted in the recorded size: 3 bytes of data are written with size 3 and
    // one byte of fill, so that the next entry starts on a 4-byte boundary.
    if (pad) b.align4();
}

std::vector<std::uint8_t> SampleRes() {
    Bytes b;
    // The empty entry that opens a .res file. The parser does not report it, so four entries here
    // come back as three.
    Entry(b, std::uint16_t{0}, std::uint16_t{0}, 0, {});
    Entry(b, u"MYTYPE", u"THING", 0x0409, {1, 2, 3});
    // Shares its type and name with the entry after it, so that only the language tells the two
    // apart.
    Entry(b, kTypeDialog, std::uint16_t{7}, 0x0409, {4, 5, 6, 7});
    Entry(b, kTypeDialog, std::uint16_t{7}, 0x0412, {8}, /*pad=*/false);  // last entry may end unpadded
    return b.data;
}

TEST(ResourceFile, ReadsEntriesWithNamesLanguagesAndData) {
    const std::vector<std::uint8_t> image = SampleRes();
    auto parsed = ParseResFile(image);
    ASSERT_TRUE(parsed) << parsed.error();
    const std::vector<Resource>& all = *parsed;
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].type, NameOrId{u"MYTYPE"});
    EXPECT_EQ(all[0].name, NameOrId{u"THING"});
    EXPECT_EQ(all[0].language, 0x0409);
    EXPECT_EQ(testing::Copy(all[0].data), (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(all[1].type, NameOrId{kTypeDialog});
    EXPECT_EQ(all[1].name, NameOrId{std::uint16_t{7}});
    EXPECT_EQ(testing::Copy(all[2].data), (std::vector<std::uint8_t>{8}));
    // Holds because the last entry is a single byte without padding, so its data is the image's
    // last byte.
    EXPECT_EQ(all[2].data.data(), image.data() + image.size() - 1);  // a view into the image
}

TEST(ResourceFile, FindMatchesTypeNameAndLanguage) {
    const std::vector<std::uint8_t> image = SampleRes();
    const std::vector<Resource> all = *ParseResFile(image);
    EXPECT_EQ(FindResource(all, u"mytype", u"Thing"), &all[0]);            // names compare case-blind
    EXPECT_EQ(FindResource(all, kTypeDialog, std::uint16_t{7}), &all[1]);  // language 0: the first
    EXPECT_EQ(FindResource(all, kTypeDialog, std::uint16_t{7}, 0x0412), &all[2]);
    // A language that is asked for but absent finds nothing, rather than falling back to another
    // one.
    EXPECT_EQ(FindResource(all, kTypeDialog, std::uint16_t{7}, 0x0407), nullptr);
    EXPECT_EQ(FindResource(all, kTypeDialog, u"7"), nullptr);  // an ordinal is not its text
    EXPECT_EQ(FindResource(all, kTypeString, std::uint16_t{7}), nullptr);
}

// A block has sixteen slots, each a count of UTF-16 units followed by that many units and no
// terminator. An empty slot still takes its zero count, so this block is 16 counts plus 3
// characters, 38 bytes.
TEST(ResourceStringBlock, ReadsSixteenCountedStrings) {
    Bytes b;
    for (int i = 0; i < 16; ++i) {
        if (i == 3) {
            b.u16(2).u16(u'정').u16(u'보');
        } else if (i == 15) {
            b.u16(1).u16(u'Z');
        } else {
            b.u16(0);
        }
    }
    auto block = ParseStringBlock(b.data);
    ASSERT_TRUE(block) << block.error();
    ASSERT_EQ(block->size(), 16u);
    EXPECT_EQ((*block)[3], u"정보");
    EXPECT_EQ((*block)[15], u"Z");
    EXPECT_EQ((*block)[0], u"");
}

}  // namespace
}  // namespace korvane::res
