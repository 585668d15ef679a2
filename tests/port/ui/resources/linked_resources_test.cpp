// What the program gets from its linked resources, read back through the parsers.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

#include "bytes.h"
#include "port/ui/resources/resources.h"

namespace korvane::res {
namespace {

constexpr std::uint16_t kKorean = 0x0412;

const std::vector<Resource>& All() { return LinkedResources(); }

// Throws instead of returning null, so the tests can use the result directly. The message names
// the type and name that were not found, and gtest reports it as a failure.
const Resource& Get(std::uint16_t type, std::uint16_t name) {
    const Resource* r = FindResource(All(), type, name);
    if (!r) throw std::runtime_error("resource " + std::to_string(type) + "/" + std::to_string(name) + " missing");
    return *r;
}

TEST(LinkedResources, AreTheCompiledFileAndAllKorean) {
    const std::vector<std::uint8_t> onDisk = testing::ReadFile(KORVANE_RES_FILE);
    // ReadFile returns nothing for a file it cannot open, so a wrong path is reported here and not
    // as a difference in content.
    ASSERT_FALSE(onDisk.empty());
    EXPECT_EQ(testing::Copy(LinkedResourceImage()), onDisk);

    // Two dialogs, one string block, nine images and their group, the version, the manifest.
    ASSERT_EQ(All().size(), 15u);
    for (const Resource& r : All()) EXPECT_EQ(r.language, kKorean);
    EXPECT_NE(FindResource(All(), kTypeDialog, std::uint16_t{102}, kKorean), nullptr);
    // A lookup with an explicit language does not fall back to the Korean entry.
    EXPECT_EQ(FindResource(All(), kTypeDialog, std::uint16_t{102}, 0x0409), nullptr);
}

// Holds the properties that differ between controls. Those that are the same for all of them are
// checked as constants in ExpectItems.
struct ExpectedItem {
    std::uint16_t windowClass;
    std::int32_t id;
    NameOrId title;
    std::int16_t x, y, cx, cy;
    std::uint32_t style;
};

void ExpectItems(const DialogTemplate& t, const std::vector<ExpectedItem>& expected) {
    // Has to be fatal, because the loop indexes both lists with the same i.
    ASSERT_EQ(t.items.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("control " + std::to_string(i + 1));
        const DialogItem& item = t.items[i];
        const ExpectedItem& e = expected[i];
        EXPECT_EQ(item.windowClass, NameOrId{e.windowClass});
        EXPECT_EQ(item.id, e.id);
        EXPECT_EQ(item.title, e.title);
        EXPECT_EQ(item.x, e.x);
        EXPECT_EQ(item.y, e.y);
        EXPECT_EQ(item.cx, e.cx);
        EXPECT_EQ(item.cy, e.cy);
        EXPECT_EQ(item.style, e.style);
        EXPECT_EQ(item.exStyle, 0u);
        EXPECT_EQ(item.helpId, 0u);
        EXPECT_TRUE(item.creationData.empty());
    }
}

// Checks everything in a template except its controls. The parameters are what differs between the
// two dialogs, and the rest is fixed here.
void ExpectFrame(const DialogTemplate& t, std::uint32_t style, std::uint32_t exStyle, std::int16_t cx, std::int16_t cy,
                 const std::u16string& caption, std::uint16_t pointSize) {
    EXPECT_EQ(t.version, 1);
    // 0xFFFF here, together with version 1, marks the extended template format.
    EXPECT_EQ(t.signature, 0xFFFF);
    EXPECT_EQ(t.style, style);
    EXPECT_EQ(t.exStyle, exStyle);
    EXPECT_EQ(t.helpId, 0u);
    EXPECT_EQ(t.x, 0);
    EXPECT_EQ(t.y, 0);
    EXPECT_EQ(t.cx, cx);
    EXPECT_EQ(t.cy, cy);
    // A zero word in the template, read as ordinal 0, means that there is no menu; for the class
    // below it means the standard dialog class.
    EXPECT_EQ(t.menu, NameOrId{std::uint16_t{0}});
    EXPECT_EQ(t.windowClass, NameOrId{std::uint16_t{0}});
    EXPECT_EQ(t.title, caption);
    EXPECT_EQ(t.pointSize, pointSize);
    EXPECT_EQ(t.typeface, u"MS Shell Dlg");
    EXPECT_EQ(t.weight, 0);
    EXPECT_EQ(t.italic, 0);
    EXPECT_EQ(t.charset, 1);
}

// Predefined window class numbers, which a template can store in place of a class name.
constexpr std::uint16_t kButton = 0x80, kEdit = 0x81, kStatic = 0x82;

TEST(LinkedResources, MainDialogTemplate) {
    auto t = ParseDialogTemplateEx(Get(kTypeDialog, 102).data);
    ASSERT_TRUE(t) << t.error();
    // The two dialogs' styles differ in 0x10000000, WS_VISIBLE: this one is set to show as soon as
    // it is created, the about dialog is not.
    ExpectFrame(*t, 0x90C800C8, 0x00040000, 278, 190, u"Korvane", 8);
    // The order counts, since controls are compared by position. The three buttons share one
    // rectangle and have the same style, so they differ only in id and text. The labels have id
    // -1.
    ExpectItems(*t, {
                              {kStatic, -1, u"IP Address", 15, 15, 43, 17, 0x50020000},
                              {kEdit, 1000, u"", 64, 13, 102, 13, 0x50810080},
                              {kButton, 1001, u"CALL", 171, 14, 64, 13, 0x50010000},
                              {kButton, 1002, u"ANSWER", 171, 14, 64, 13, 0x50010000},
                              {kButton, 1003, u"END", 171, 14, 64, 13, 0x50010000},
                              {kStatic, -1, u"Remote", 59, 42, 43, 17, 0x50020000},
                              {kStatic, -1, u"Local Preview", 186, 41, 43, 17, 0x50020000},
                          });
}

TEST(LinkedResources, AboutDialogTemplate) {
    auto t = ParseDialogTemplateEx(Get(kTypeDialog, 100).data);
    ASSERT_TRUE(t) << t.error();
    ExpectFrame(*t, 0x80C800C8, 0, 235, 55, u"Korvane 정보", 9);
    // The first control's title is a number and not text: with the icon style, the low 3 in its
    // style, it names icon group 128. Button id 1 is the standard OK id.
    ExpectItems(*t, {
                              {kStatic, -1, std::uint16_t{128}, 11, 17, 20, 20, 0x50000003},
                              {kStatic, -1, u"Korvane 버전 1.0", 40, 10, 119, 8, 0x50020080},
                              {kStatic, -1, u"Copyright (C) 2026", 40, 25, 119, 8, 0x50020000},
                              {kButton, 1, u"확인", 178, 7, 50, 16, 0x50030001},
                          });
}

TEST(LinkedResources, AboutMenuString) {
    // Without a language argument the Korean string is found, the same one as when Korean is asked
    // for.
    EXPECT_EQ(LoadStringResource(All(), 101), u"Korvane 정보(&A)...");
    EXPECT_EQ(LoadStringResource(All(), 101, kKorean), u"Korvane 정보(&A)...");
    // Asking for a language that is not there gives no string, with no fallback to the Korean one.
    EXPECT_EQ(LoadStringResource(All(), 101, 0x0409), std::nullopt);
    // String 100 is slot 4 of the block that holds 101. An empty slot counts as no string, not as
    // an empty one.
    EXPECT_EQ(LoadStringResource(All(), 100), std::nullopt);   // same block, unused slot
    EXPECT_EQ(LoadStringResource(All(), 5000), std::nullopt);  // no such block
}

TEST(LinkedResources, IconGroupListsNineImagesThatDecode) {
    auto group = ParseGroupIcon(Get(kTypeGroupIcon, 128).data);
    ASSERT_TRUE(group) << group.error();
    const std::vector<GroupIconEntry>& entries = *group;
    ASSERT_EQ(entries.size(), 9u);
    const int sizes[] = {48, 32, 16};
    const int bits[] = {4, 8, 24};
    // The entries run through the three sizes at one depth before going on to the next depth.
    // Index 4 has size sizes[1] = 32, depth bits[1] = 8 and icon id 5.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE("image " + std::to_string(i + 1));
        const GroupIconEntry& e = entries[i];
        const int size = sizes[i % 3], bitCount = bits[i / 3];
        EXPECT_EQ(e.iconId, i + 1);
        EXPECT_EQ(e.width, size);
        EXPECT_EQ(e.height, size);
        // The count is a byte: 256 colours and true colour are both stored as 0.
        EXPECT_EQ(e.colorCount, bitCount == 4 ? 16 : 0);
        EXPECT_EQ(e.planes, 1);
        EXPECT_EQ(e.bitCount, bitCount);

        const Resource& image = Get(kTypeIcon, e.iconId);
        // The size in the group entry must agree with the image resource it points to.
        EXPECT_EQ(e.bytesInRes, image.data.size());
        // Guards the direct read of byte 14 below and makes sure there is room for a 40-byte DIB
        // header.
        ASSERT_GE(image.data.size(), 40u);
        // Only the low byte of the 16-bit field is read, which is enough for 4, 8 and 24.
        EXPECT_EQ(image.data[14], bitCount);  // the DIB's own biBitCount agrees

        auto decoded = DecodeIconImage(image.data);
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(decoded->width, size);
        EXPECT_EQ(decoded->height, size);
        const auto& px = decoded->argb;
        // The decoded pixels are in one array with the top row first, so (0, 0) is the top left
        // corner.
        const auto at = [&](int x, int y) { return px[static_cast<std::size_t>(y * size + x)]; };
        // Rounded badge: the corner is masked out, the middle is opaque, the glyph is white.
        EXPECT_EQ(at(0, 0) >> 24, 0u);
        EXPECT_EQ(at(size / 2, size / 8) >> 24, 0xFFu);
        // The sample points scale with the image: for size 48 this is (16, 24) and for size 16 it
        // is (5, 8).
        EXPECT_EQ(at(size / 3, size / 2), 0xFFFFFFFFu);
    }
}

TEST(LinkedResources, IconForASizeComesFromTheDeepestImageOfThatSize) {
    for (int size : {16, 32, 48}) {
        auto icon = LoadGroupIconImage(All(), std::uint16_t{128}, size);
        ASSERT_TRUE(icon) << icon.error();
        EXPECT_EQ(icon->width, size);
        // Ids 7, 8 and 9 are the 24-bit images of 48, 32 and 16 pixels. Comparing all pixels with
        // a direct decode shows that the deepest one was chosen, which the width alone would not.
        auto direct = DecodeIconImage(Get(kTypeIcon, static_cast<std::uint16_t>(size == 48   ? 7
                                                                                : size == 32 ? 8
                                                                                             : 9))
                                          .data);
        EXPECT_EQ(icon->argb, direct->argb);
    }
    // There is no group 129, and the loader must report an error rather than use another group.
    EXPECT_FALSE(LoadGroupIconImage(All(), std::uint16_t{129}, 32));
}

TEST(LinkedResources, VersionBlock) {
    auto v = ParseVersionInfo(Get(kTypeVersion, 1).data);
    ASSERT_TRUE(v) << v.error();
    const VersionInfo& info = *v;
    EXPECT_EQ(info.fileVersionMS, 0x00010000u);
    EXPECT_EQ(info.fileVersionLS, 0x00000001u);
    EXPECT_EQ(info.productVersionMS, 0x00010000u);
    EXPECT_EQ(info.productVersionLS, 0x00000001u);
    EXPECT_EQ(info.fileFlagsMask, 0x3Fu);
    EXPECT_EQ(info.fileFlags, 0u);
    EXPECT_EQ(info.fileOS, 0x4u);
    EXPECT_EQ(info.fileType, 0x1u);
    EXPECT_EQ(info.fileSubtype, 0u);
    EXPECT_EQ(info.fileDateMS, 0u);
    EXPECT_EQ(info.fileDateLS, 0u);

    ASSERT_EQ(info.stringTables.size(), 1u);
    // The key is the language and the code page in hex: 0412 is Korean and 03b5 is 949, the same
    // pair as in the translation list below.
    EXPECT_EQ(info.stringTables[0].key, u"041203b5");
    const std::vector<std::pair<std::u16string, std::u16string>> expected{
        {u"CompanyName", u"Korvane developers"},
        {u"FileDescription", u"Korvane video phone"},
        {u"FileVersion", u"1.0.0.1"},
        {u"InternalName", u"Korvane.exe"},
        {u"LegalCopyright", u"Copyright (C) 2026 Korvane developers"},
        {u"OriginalFilename", u"Korvane.exe"},
        {u"ProductName", u"Korvane"},
        {u"ProductVersion", u"1.0.0.1"},
    };
    // Compares vectors of pairs, so the order of the strings is checked as well as their content.
    EXPECT_EQ(info.stringTables[0].entries, expected);
    const std::vector<std::pair<std::uint16_t, std::uint16_t>> translations{{0x0412, 949}};
    EXPECT_EQ(info.translations, translations);
}

// Element path -> attributes, for the manifest's empty-or-simple elements. Scanned by
// hand: GCC 12's <regex> does not build warning-free with the sanitizers at -O2.
std::map<std::string, std::map<std::string, std::string>> ManifestElements(const std::string& xml) {
    std::map<std::string, std::map<std::string, std::string>> out;
    // The open elements from the root down to the current one; joined with slashes they form the
    // key in the result.
    std::vector<std::string> path;
    auto isNameChar = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-' || c == ':';
    };
    // Goes from one tag to the next. Text between tags is skipped, so it does not appear in the
    // result.
    for (size_t at = xml.find('<'); at != std::string::npos; at = xml.find('<', at + 1)) {
        // The tag ends at the first '>', so attribute values must not contain that character.
        size_t end = xml.find('>', at);
        if (end == std::string::npos) throw std::runtime_error("unclosed tag");
        std::string_view inner(xml.data() + at + 1, end - at - 1);
        bool closing = !inner.empty() && inner.front() == '/';
        if (closing) inner.remove_prefix(1);
        if (inner.empty() || !std::isalpha(static_cast<unsigned char>(inner.front()))) continue;  // <?xml ?>
        size_t n = 0;
        while (n < inner.size() && isNameChar(inner[n])) ++n;
        const std::string name(inner.substr(0, n));
        std::string_view rest = inner.substr(n);
        if (closing) {
            // A closing tag must match the innermost open element, which keeps the paths right for
            // everything after it.
            if (path.empty() || path.back() != name) throw std::runtime_error("unbalanced </" + name + ">");
            path.pop_back();
            continue;
        }
        // A tag such as <a/> has no closing tag. The slash is removed here so that it is not
        // scanned with the attributes, and the element is popped again at the end of the loop.
        bool empty = !rest.empty() && rest.back() == '/';
        if (empty) rest.remove_suffix(1);
        path.push_back(name);
        std::string key;
        for (const std::string& p : path) key += (key.empty() ? "" : "/") + p;
        // The map has one place per path, so a repeated element would be merged silently. The two
        // assemblyIdentity elements are no conflict, because their parents differ.
        if (out.count(key)) throw std::runtime_error("element " + key + " appears twice");
        // Creates the entry even if the tag has no attributes, which is why the description shows
        // up with an empty map.
        auto& attrs = out[key];
        // Finds each =" and works outwards. In ' type="win32"' it is at 5; going back over name
        // characters stops at 1 and gives "type", and the closing quote at 12 gives "win32". The
        // search then goes on from 13.
        for (size_t eq = rest.find("=\""); eq != std::string_view::npos; eq = rest.find("=\"", eq)) {
            size_t from = eq;
            while (from > 0 && isNameChar(rest[from - 1])) --from;
            size_t close = rest.find('"', eq + 2);
            // There must be a name before the equals sign and a quote that closes the value.
            if (from == eq || close == std::string_view::npos) throw std::runtime_error("bad attribute in " + key);
            attrs[std::string(rest.substr(from, eq - from))] = std::string(rest.substr(eq + 2, close - eq - 2));
            eq = close + 1;
        }
        if (empty) path.pop_back();
    }
    if (!path.empty()) throw std::runtime_error("unclosed <" + path.back() + ">");
    return out;
}

TEST(LinkedResources, Manifest) {
    const Resource& r = Get(kTypeManifest, 1);
    const std::string xml(r.data.begin(), r.data.end());
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test. A byte order mark or a blank before the declaration would fail it.
    EXPECT_EQ(xml.rfind(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)", 0), 0u) << xml;

    using Attrs = std::map<std::string, std::string>;
    const std::map<std::string, Attrs> expected{
        {"assembly", {{"xmlns", "urn:schemas-microsoft-com:asm.v1"}, {"manifestVersion", "1.0"}}},
        {"assembly/assemblyIdentity",
         {{"version", "1.0.0.0"},
          {"processorArchitecture", "X86"},
          {"name", "Microsoft.Windows.Korvane"},
          {"type", "win32"}}},
        {"assembly/description", {}},
        {"assembly/dependency", {}},
        {"assembly/dependency/dependentAssembly", {}},
        {"assembly/dependency/dependentAssembly/assemblyIdentity",
         {{"type", "win32"},
          {"name", "Microsoft.Windows.Common-Controls"},
          {"version", "6.0.0.0"},
          {"processorArchitecture", "X86"},
          {"publicKeyToken", "6595b64144ccf1df"},
          {"language", "*"}}},
    };
    // Whole maps are compared, so an additional element or attribute fails just as a missing one
    // does.
    EXPECT_EQ(ManifestElements(xml), expected);
    // ManifestElements does not collect text, so the description's content is checked on the raw
    // XML.
    EXPECT_NE(xml.find("<description>Korvane video phone</description>"), std::string::npos);
}

}  // namespace
}  // namespace korvane::res
