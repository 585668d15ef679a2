// The program's linked resources (the compiled resource script) and parsers
// for the formats they hold. Every parser checks bounds and reports a broken
// resource as an error, never reads past its bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "port/base/result.h"

namespace korvane::res {

// Standard resource types.
constexpr std::uint16_t kTypeIcon = 3;
constexpr std::uint16_t kTypeDialog = 5;
constexpr std::uint16_t kTypeString = 6;
constexpr std::uint16_t kTypeGroupIcon = 14;
constexpr std::uint16_t kTypeVersion = 16;
constexpr std::uint16_t kTypeManifest = 24;

// A resource type or name: a number or a text (UTF-16 in the file).
using NameOrId = std::variant<std::uint16_t, std::u16string>;

struct Resource {
    NameOrId type;
    NameOrId name;
    std::uint16_t language = 0;
    std::span<const std::uint8_t> data;
};

using base::Result;

// Reads a .res file image (the 32-byte empty entry first, then entries, each
// DWORD-aligned). The spans point into `image`, which must outlive them.
Result<std::vector<Resource>> ParseResFile(std::span<const std::uint8_t> image);

// The resources linked into this executable, parsed once. Empty (with one line
// on standard error) if the linked image does not parse, which is a build fault.
const std::vector<Resource>& LinkedResources();

// The linked .res file image itself.
std::span<const std::uint8_t> LinkedResourceImage();

// The first resource of that type and name; language 0 matches any. Text names
// compare with ASCII case folded, as the system compares them.
const Resource* FindResource(const std::vector<Resource>& all, const NameOrId& type, const NameOrId& name,
                             std::uint16_t language = 0);

// DLGTEMPLATEEX.
struct DialogItem {
    std::uint32_t helpId = 0;
    std::uint32_t exStyle = 0;
    std::uint32_t style = 0;
    std::int16_t x = 0, y = 0, cx = 0, cy = 0;
    std::int32_t id = 0;  // -1 means none
    NameOrId windowClass;  // predefined classes by atom: 0x80 button, 0x81 edit, 0x82 static, ...
    NameOrId title;        // a text, or a resource id (an icon for SS_ICON statics)
    std::vector<std::uint8_t> creationData;
};

struct DialogTemplate {
    std::uint16_t version = 1, signature = 0xFFFF;
    std::uint32_t helpId = 0, exStyle = 0, style = 0;
    std::int16_t x = 0, y = 0, cx = 0, cy = 0;
    NameOrId menu;         // 0: none
    NameOrId windowClass;  // 0: the dialog class
    std::u16string title;
    // Present when style has DS_SETFONT (0x40).
    std::uint16_t pointSize = 0, weight = 0;
    std::uint8_t italic = 0, charset = 0;
    std::u16string typeface;
    std::vector<DialogItem> items;
};
Result<DialogTemplate> ParseDialogTemplateEx(std::span<const std::uint8_t> data);

// String id n lives in block n / 16 + 1 at index n % 16. Empty optional when absent
// (no block, a broken block, or a zero-length slot).
std::optional<std::u16string> LoadStringResource(const std::vector<Resource>& all, std::uint16_t id,
                                                 std::uint16_t language = 0);

// One RT_STRING block: its 16 counted strings (empty where unused).
Result<std::vector<std::u16string>> ParseStringBlock(std::span<const std::uint8_t> data);

// RT_GROUP_ICON and the RT_ICON images it lists.
struct GroupIconEntry {
    std::uint8_t width = 0, height = 0;  // 0 means 256
    std::uint8_t colorCount = 0;
    std::uint16_t planes = 0, bitCount = 0;
    std::uint32_t bytesInRes = 0;
    std::uint16_t iconId = 0;
};
Result<std::vector<GroupIconEntry>> ParseGroupIcon(std::span<const std::uint8_t> data);

// One icon image (a BITMAPINFOHEADER DIB with XOR and AND masks, or a PNG)
// decoded to 32-bit ARGB, row by row from the top.
struct IconImage {
    int width = 0, height = 0;
    std::vector<std::uint32_t> argb;
};
Result<IconImage> DecodeIconImage(std::span<const std::uint8_t> data);

// The group's image that suits a size × size icon best: the exact size, else the
// smallest larger one, else the largest; at one size the most bits per pixel.
// Null for an empty list.
const GroupIconEntry* ChooseIconEntry(const std::vector<GroupIconEntry>& entries, int size);

// Finds the RT_GROUP_ICON `group`, chooses its image for `size` and decodes the
// RT_ICON it names (same language as the group).
Result<IconImage> LoadGroupIconImage(const std::vector<Resource>& all, const NameOrId& group, int size,
                                     std::uint16_t language = 0);

// VS_VERSIONINFO.
struct VersionInfo {
    std::uint32_t fileVersionMS = 0, fileVersionLS = 0, productVersionMS = 0, productVersionLS = 0;
    std::uint32_t fileFlagsMask = 0, fileFlags = 0, fileOS = 0, fileType = 0, fileSubtype = 0;
    std::uint32_t fileDateMS = 0, fileDateLS = 0;
    struct StringTable {
        std::u16string key;  // "041203b5"
        std::vector<std::pair<std::u16string, std::u16string>> entries;  // in file order
    };
    std::vector<StringTable> stringTables;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> translations;  // (language, code page)
};
Result<VersionInfo> ParseVersionInfo(std::span<const std::uint8_t> data);

}  // namespace korvane::res
