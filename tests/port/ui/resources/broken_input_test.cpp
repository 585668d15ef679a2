// Broken and hostile resource bytes: every parser rejects them with an error and
// never reads outside what it was given (the sanitizer build runs this too).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <stdexcept>

#include "bytes.h"
#include "port/ui/resources/resources.h"

namespace korvane::res {
namespace {

using Data = std::vector<std::uint8_t>;
using testing::Bytes;

// Each parser, reduced to "did it accept"; an answer must be either a value or an error.
using Parser = std::function<bool(std::span<const std::uint8_t>)>;

// Reduces a parser's own result type to the yes or no that the tables below need. It runs on each
// parse, so a test that ignores the answer still checks that the result is consistent.
template <class T>
bool Accepted(const Result<T>& p) {
    // With ok() true the error text must be empty, and with ok() false it must not be. The check
    // is non-fatal, so the answer is still returned.
    EXPECT_NE(p.ok(), !p.error().empty()) << "a result is a value or an error, never both or neither";
    return p.ok();
}

// The generic lambda takes the span that Parser passes in. ParseDialogTemplateEx and the parsers
// below return different result types, and going through bool lets them share one table.
const Parser kDialog = [](auto d) { return Accepted(ParseDialogTemplateEx(d)); };
const Parser kStrings = [](auto d) { return Accepted(ParseStringBlock(d)); };
const Parser kGroup = [](auto d) { return Accepted(ParseGroupIcon(d)); };
const Parser kImage = [](auto d) { return Accepted(DecodeIconImage(d)); };
const Parser kVersion = [](auto d) { return Accepted(ParseVersionInfo(d)); };
const Parser kResFile = [](auto d) { return Accepted(ParseResFile(d)); };

// Throws because a gtest ASSERT cannot be used in a function that returns a value; gtest reports
// the exception as a failure of the running test. The bytes come back as a copy, so tests can
// corrupt them without touching the linked image.
Data Linked(std::uint16_t type, std::uint16_t name) {
    const Resource* r = FindResource(LinkedResources(), type, name);
    if (!r) throw std::runtime_error("linked resource missing");
    return testing::Copy(r->data);
}

// One valid resource together with the parser that must accept it.
struct Sample {
    const char* name;
    Parser parse;
    Data data;
};

std::vector<Sample> RealSamples() {
    // Strings are stored in blocks of 16, numbered from 1. String 101 is in block 101 / 16 + 1 =
    // 7, at slot 101 % 16 = 5.
    std::vector<Sample> s{
        {"main dialog", kDialog, Linked(kTypeDialog, 102)},
        {"about dialog", kDialog, Linked(kTypeDialog, 100)},
        {"string block", kStrings, Linked(kTypeString, 101 / 16 + 1)},
        {"icon group", kGroup, Linked(kTypeGroupIcon, 128)},
        {"version", kVersion, Linked(kTypeVersion, 1)},
    };
    // These are the nine images that icon group 128 refers to.
    for (std::uint16_t id = 1; id <= 9; ++id) s.push_back({"icon image", kImage, Linked(kTypeIcon, id)});
    return s;
}

TEST(ResourceBrokenInput, EveryTruncationOfARealResourceIsRejected) {
    for (const Sample& s : RealSamples()) {
        SCOPED_TRACE(s.name);
        // The whole resource must be accepted first, or the rejections below would prove nothing.
        ASSERT_TRUE(s.parse(s.data));
        // Starts at 0, so empty input is tested too, and stops one byte short of the full size.
        for (std::size_t length = 0; length < s.data.size(); ++length) {
            // A heap copy of exactly that length, so reading past it is caught.
            const Data cut(s.data.begin(), s.data.begin() + static_cast<std::ptrdiff_t>(length));
            EXPECT_FALSE(s.parse(cut)) << "accepted " << length << " of " << s.data.size() << " bytes";
        }
    }
}

// Unlike the single resources above, a resource file is a list of entries, so some cuts leave a
// valid shorter list. The test works out just which lengths those are and expects rejection at the
// others.
TEST(ResourceBrokenInput, ResFileTruncatedIsRejectedExceptAtEntryEnds) {
    const Data image = testing::Copy(LinkedResourceImage());
    const std::vector<Resource>& all = LinkedResources();
    // Cut at an entry's end, or inside the padding after it, the rest is a
    // shorter but whole file. The leading empty entry ends at 32.
    std::vector<std::size_t> ends{32};
    for (const Resource& r : all) {
        // The pointer difference gives the entry's end as an offset in the file. It depends on
        // each resource's data pointing into the linked image rather than into a copy.
        ends.push_back(static_cast<std::size_t>(r.data.data() + r.data.size() - LinkedResourceImage().data()));
    }
    std::set<std::size_t> whole;
    for (std::size_t end : ends) {
        // Adds the end and each position up to the next multiple of 4. An end at 50 gives 50, 51
        // and 52, while the leading entry's end at 32 is already aligned and gives only 32.
        for (std::size_t at = end; at <= (end + 3) / 4 * 4; ++at) whole.insert(at);
    }
    for (std::size_t length = 0; length < image.size(); ++length) {
        const Data cut(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(length));
        auto parsed = ParseResFile(cut);
        // Compares in both directions: a cut inside an entry must fail, and a cut at a listed
        // length must succeed. Length 0 is not in the set, so an empty file has to be rejected.
        EXPECT_EQ(parsed.ok(), whole.count(length) == 1) << length << ": " << parsed.error();
    }
}

// A changed byte may still leave a valid resource, so acceptance is not checked. What counts is
// that the parser returns, that the sanitizers stay quiet and that Accepted finds a consistent
// result.
TEST(ResourceBrokenInput, SingleByteCorruptionNeverReadsOutOfBounds) {
    std::vector<Sample> samples = RealSamples();
    samples.push_back({"res file", kResFile, testing::Copy(LinkedResourceImage())});
    for (Sample& s : samples) {
        SCOPED_TRACE(s.name);
        for (std::size_t at = 0; at < s.data.size(); ++at) {
            // Kept so that the byte can be put back; otherwise the corruptions would pile up and
            // later positions would no longer test a single change.
            const std::uint8_t original = s.data[at];
            for (std::uint8_t v : {std::uint8_t{0x00}, std::uint8_t{0xFF}}) {
                s.data[at] = v;
                s.parse(s.data);
            }
            s.data[at] = original;
        }
    }
}

TEST(ResourceBrokenInput, DataAtAnOddAddressIsAccepted) {
    // Resource data handed over at an odd address: no aligned loads are assumed.
    for (const Sample& s : RealSamples()) {
        // A vector's storage starts at an aligned address, so one spare byte in front moves the
        // resource to an odd one. The resource still ends exactly where the storage ends.
        Data shifted(s.data.size() + 1);
        std::copy(s.data.begin(), s.data.end(), shifted.begin() + 1);
        EXPECT_TRUE(s.parse(std::span<const std::uint8_t>(shifted).subspan(1))) << s.name;
    }
}

// A named change to a valid resource that must make it invalid. The name is printed if the parser
// accepts the result.
struct Mutation {
    const char* name;
    std::function<void(Data&)> apply;
};

void ExpectAllRejected(const Data& base, const Parser& parse, const std::vector<Mutation>& mutations) {
    // Shows that each rejection below is due to the mutation and not to a bad base. A failure here
    // leaves only this helper, and the calling test goes on.
    ASSERT_TRUE(parse(base));
    for (const Mutation& m : mutations) {
        // Each mutation gets a fresh copy, so offsets refer to the unchanged layout and no case
        // depends on the one before.
        Data d = base;
        m.apply(d);
        EXPECT_FALSE(parse(d)) << m.name;
    }
}

void Put16(Data& d, std::size_t at, std::uint16_t v) {
    // Writes the low byte first, as resources store words. at() throws for an offset outside the
    // data, so a mutation aimed at the wrong place shows up as a failure.
    d.at(at) = static_cast<std::uint8_t>(v);
    d.at(at + 1) = static_cast<std::uint8_t>(v >> 8);
}

// The low word goes first, so 0xFFFFFFF0 is stored as F0 FF FF FF.
void Put32(Data& d, std::size_t at, std::uint32_t v) {
    Put16(d, at, static_cast<std::uint16_t>(v));
    Put16(d, at + 2, static_cast<std::uint16_t>(v >> 16));
}

// Offset of the version node whose key is `key` (its header precedes the key).
std::size_t NodeAt(const Data& d, const std::u16string& key) {
    // text() adds the terminator, so the search does not stop at a longer key that merely starts
    // with this one.
    Bytes k;
    k.text(key);
    auto it = std::search(d.begin(), d.end(), k.data.begin(), k.data.end());
    if (it == d.end()) throw std::runtime_error("key not found");
    // Three 16-bit words stand before the key: the node's length at +0, its value length at +2 and
    // its type at +4. The callers add these offsets to the result.
    return static_cast<std::size_t>(it - d.begin()) - 6;
}

TEST(ResourceBrokenInput, HostileResFiles) {
    // The leading empty entry and one small entry.
    Bytes b;
    // Data size, header size, type, name and the remaining fixed fields come to 32 bytes, which is
    // the header size given here.
    b.u32(0).u32(32).ordinal(0).ordinal(0).u32(0).u16(0).u16(0).u32(0).u32(0);
    // This entry starts at 32, so its data size is at 32, its header size at 36, its type at 40
    // and its data at 64. The file ends at 68 without padding.
    b.u32(4).u32(32).ordinal(5).ordinal(1).u32(0).u16(0).u16(0x0412).u32(0).u32(0).u32(0xAABBCCDD);
    const Data base = b.data;
    // 0xFFFFFFF0 is a multiple of 4, so the alignment rule does not catch it, and added to 32 in
    // 32 bits it would wrap round to 16. Likewise 0xFFFFFFFF rounded up to a multiple of 4 would
    // wrap to 0.
    ExpectAllRejected(base, kResFile,
                      {
                          {"empty", [](Data& d) { d.clear(); }},
                          {"header size below the fixed fields", [](Data& d) { Put32(d, 36, 28); }},
                          {"header size not a multiple of 4", [](Data& d) { Put32(d, 36, 34); }},
                          {"header size past the end", [](Data& d) { Put32(d, 36, 0xFFFFFFF0); }},
                          {"data size past the end", [](Data& d) { Put32(d, 32, 5); }},
                          {"data size absurd", [](Data& d) { Put32(d, 32, 0xFFFFFFFF); }},
                          {"no leading empty entry", [](Data& d) { d.erase(d.begin(), d.begin() + 32); }},
                          {"leading entry with data", [](Data& d) { Put32(d, 0, 4); }},
                          {"trailing bytes",
                           [](Data& d) {
                               // Three bytes after the last entry are too few for another header
                               // and are not padding either, since the entry already ends on a
                               // multiple of 4.
                               d.insert(d.end(), {1, 2, 3});
                           }},
                          {"trailing entry of header size 0", [](Data& d) { d.insert(d.end(), 8, 0); }},
                          {"type name without terminator in its header",
                           [](Data& d) {
                               // Overwrites everything from the type field to the end of the
                               // header. The first unit is no longer 0xFFFF, so the type is read
                               // as a string, and no zero unit follows before the header ends at
                               // 64.
                               for (std::size_t i = 40; i < 64; i += 2) Put16(d, i, u'A');
                           }},
                      });
}

TEST(ResourceBrokenInput, HostileDialogTemplates) {
    const Data main = Linked(kTypeDialog, 102);
    // The version is at 0, the signature at 2 and the item count at 16. The dialog has seven
    // controls, so a count of 8 runs out of data. Its last control has no creation data, which
    // makes the final two bytes that control's creation data size.
    ExpectAllRejected(main, kDialog,
                      {
                          {"old-style template", [](Data& d) { Put16(d, 2, 0); }},
                          {"version 2", [](Data& d) { Put16(d, 0, 2); }},
                          {"absurd item count", [](Data& d) { Put16(d, 16, 0xFFFF); }},
                          {"one item too many", [](Data& d) { Put16(d, 16, 8); }},
                          {"creation data past the end", [](Data& d) { Put16(d, d.size() - 2, 0xFFFF); }},
                          {"caption without terminator",
                           [](Data& d) {
                               // The fixed fields take 26 bytes, and the menu and class are one
                               // zero word each, so the caption starts at 30.
                               d.resize(26 + 4);  // no menu, no class
                               d.insert(d.end(), {'K', 0, 'o', 0});
                           }},
                          {"typeface without terminator",
                           [](Data& d) {
                               Bytes face;
                               face.text(u"MS Shell Dlg");
                               auto it = std::search(d.begin(), d.end(), face.data.begin(), face.data.end());
                               // The search text includes its terminator, so cutting 2 bytes
                               // before its end keeps all the letters and drops only the zero
                               // unit.
                               d.erase(it + static_cast<std::ptrdiff_t>(face.size()) - 2, d.end());
                           }},
                          {"menu name without terminator",
                           [](Data& d) {
                               // Cuts right before the menu field. 'M' is neither 0 nor 0xFFFF, so
                               // the field is read as a name, and the data ends before a
                               // terminator.
                               d.resize(26);
                               d.insert(d.end(), {'M', 0, 'E', 0, 'N', 0});
                           }},
                      });
}

TEST(ResourceBrokenInput, HostileStringBlocksAndIconGroups) {
    // Each slot is a length word followed by that many UTF-16 units. With slots 0 to 4 empty, the
    // length of string 101 is at 5 * 2 = 10 and its text starts at 12. (size - 12) / 2 units are
    // left from there, so one more is the smallest length that does not fit.
    ExpectAllRejected(Linked(kTypeString, 7), kStrings,
                      {
                          {"first length past the end", [](Data& d) { Put16(d, 0, 0xFFFF); }},
                          {"a length one unit past the end",
                           [](Data& d) { Put16(d, 10, static_cast<std::uint16_t>((d.size() - 12) / 2 + 1)); }},
                      });
    // The header holds a reserved word, a type (1 for icons, 2 for cursors) and the count at 4.
    // Nine 14-byte entries follow, so a count of 10 asks for 14 bytes more than there are.
    ExpectAllRejected(Linked(kTypeGroupIcon, 128), kGroup,
                      {
                          {"reserved word set", [](Data& d) { Put16(d, 0, 1); }},
                          {"cursor directory", [](Data& d) { Put16(d, 2, 2); }},
                          {"no images", [](Data& d) { Put16(d, 4, 0); }},
                          {"absurd count", [](Data& d) { Put16(d, 4, 0xFFFF); }},
                          {"one entry too many", [](Data& d) { Put16(d, 4, 10); }},
                      });
}

TEST(ResourceBrokenInput, HostileIconImages) {
    const Data image = Linked(kTypeIcon, 3);  // 16 x 16, 4 bits per pixel
    // The stored height covers the colour rows and the mask rows together, so a 16-pixel image
    // says 32, and an odd value cannot be halved. With a colour count of 1 the rest of the palette
    // is read as pixels; there are bytes enough, so only the check of each index against the
    // palette can reject it.
    ExpectAllRejected(image, kImage,
                      {
                          {"header size 39", [](Data& d) { Put32(d, 0, 39); }},
                          {"header size past the end", [](Data& d) { Put32(d, 0, 0xFFFFFFFF); }},
                          {"width 0", [](Data& d) { Put32(d, 4, 0); }},
                          {"negative width", [](Data& d) { Put32(d, 4, static_cast<std::uint32_t>(-16)); }},
                          {"width past 256", [](Data& d) { Put32(d, 4, 257); }},
                          {"absurd width", [](Data& d) { Put32(d, 4, 0x7FFFFFFF); }},
                          {"odd height", [](Data& d) { Put32(d, 8, 33); }},
                          {"top-down height", [](Data& d) { Put32(d, 8, static_cast<std::uint32_t>(-32)); }},
                          {"absurd height", [](Data& d) { Put32(d, 8, 0x7FFFFFFE); }},
                          {"height larger than the data", [](Data& d) { Put32(d, 8, 64); }},
                          {"no planes", [](Data& d) { Put16(d, 12, 0); }},
                          {"16 bits per pixel", [](Data& d) { Put16(d, 14, 16); }},
                          {"2 bits per pixel", [](Data& d) { Put16(d, 14, 2); }},
                          {"run-length compressed", [](Data& d) { Put32(d, 16, 2); }},
                          {"17 colours in 4 bits", [](Data& d) { Put32(d, 32, 17); }},
                          {"absurd colour count", [](Data& d) { Put32(d, 32, 0xFFFFFFFF); }},
                          {"index past a one-colour palette", [](Data& d) { Put32(d, 32, 1); }},
                          {"PNG",
                           [](Data& d) {
                               // Puts the PNG signature in front, so the data no longer starts
                               // with a DIB header size.
                               d.insert(d.begin(), {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'});
                           }},
                      });
}

TEST(ResourceBrokenInput, HostileVersionBlocks) {
    const Data version = Linked(kTypeVersion, 1);
    // The offsets are taken from the intact block before any mutation. The lambdas below capture
    // them by reference and run while this test is still active.
    const std::size_t sfi = NodeAt(version, u"StringFileInfo");
    const std::size_t company = NodeAt(version, u"CompanyName");
    const std::size_t translation = NodeAt(version, u"Translation");
    // The root key starts at 6 and takes 32 bytes with its terminator; padded to 40, that is where
    // the fixed part's signature is. A child length of 0 would leave a parser that steps by length
    // standing still. A length of 8 leaves the CompanyName node room for its 6-byte header and a
    // single unit of its key.
    ExpectAllRejected(
        version, kVersion,
        {
            {"root length 0", [](Data& d) { Put16(d, 0, 0); }},
            {"root length 5", [](Data& d) { Put16(d, 0, 5); }},
            {"root length past the end", [](Data& d) { Put16(d, 0, static_cast<std::uint16_t>(d.size() + 4)); }},
            {"node type 2", [](Data& d) { Put16(d, 4, 2); }},
            {"root key", [](Data& d) { Put16(d, 6, u'X'); }},
            {"fixed part of 51 bytes", [](Data& d) { Put16(d, 2, 51); }},
            {"fixed part past the root", [](Data& d) { Put16(d, 2, 0xFFFF); }},
            {"fixed-part signature", [](Data& d) { Put32(d, 40, 0); }},
            {"child length 0", [&](Data& d) { Put16(d, sfi, 0); }},
            {"child longer than its parent", [&](Data& d) { Put16(d, sfi, static_cast<std::uint16_t>(d.size())); }},
            {"string value past its node", [&](Data& d) { Put16(d, company + 2, 0x7FFF); }},
            {"string node shorter than its key", [&](Data& d) { Put16(d, company, 8); }},
            {"translation of 3 bytes", [&](Data& d) { Put16(d, translation + 2, 3); }},
        });
}

}  // namespace
}  // namespace korvane::res
