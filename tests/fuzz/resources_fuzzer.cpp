// Feeds arbitrary bytes to every resource parser. The first byte picks the
// parser, so one corpus covers them all.
#include <cstddef>
#include <cstdint>
#include <span>

#include "port/ui/resources/resources.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Without a first byte there is no selector, and size - 1 would wrap around.
    if (size == 0) return 0;
    std::span<const std::uint8_t> bytes(data + 1, size - 1);
    using namespace korvane::res;
    // The remainder gives every byte a parser: 1 and 7 both pick the dialog parser.
    switch (data[0] % 6) {
    case 0:
        // Each resource of a parsed file goes to both the dialog and version parsers whatever its
        // type, so they also meet data of the wrong kind.
        if (auto all = ParseResFile(bytes)) {
            for (const auto& r : *all) {
                (void)ParseDialogTemplateEx(r.data);
                (void)ParseVersionInfo(r.data);
            }
            (void)LoadStringResource(*all, 101);
        }
        break;
    case 1:
        (void)ParseDialogTemplateEx(bytes);
        break;
    case 2:
        (void)ParseVersionInfo(bytes);
        break;
    case 3:
        (void)ParseGroupIcon(bytes);
        break;
    case 4:
        (void)DecodeIconImage(bytes);
        break;
    case 5:
        (void)ParseStringBlock(bytes);
        break;
    }
    return 0;
}
