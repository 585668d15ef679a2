// Writes a seed corpus for the resources fuzzer from the linked resources:
// every resource, prefixed with the byte that selects its parser.
#include <cstdio>
#include <fstream>
#include <string>

#include "port/ui/resources/resources.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s corpus-dir\n", argv[0]);
        return 2;
    }
    using namespace korvane::res;
    int n = 0;
    // The selector must match the case numbers in the resources fuzzer's switch, or a seed reaches
    // the wrong parser. n numbers the files: seed0, seed1 and so on.
    auto write = [&](std::uint8_t selector, std::span<const std::uint8_t> bytes) {
        std::ofstream out(std::string(argv[1]) + "/seed" + std::to_string(n++), std::ios::binary);
        out.put(static_cast<char>(selector));
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    };
    write(0, LinkedResourceImage());
    for (const auto& r : LinkedResources()) {
        // A type not held as a 16-bit number yields null and is skipped.
        const auto* type = std::get_if<std::uint16_t>(&r.type);
        if (!type) continue;
        switch (*type) {
        case kTypeDialog: write(1, r.data); break;
        case kTypeVersion: write(2, r.data); break;
        case kTypeGroupIcon: write(3, r.data); break;
        case kTypeIcon: write(4, r.data); break;
        case kTypeString: write(5, r.data); break;
        default: break;
        }
    }
    // The whole image is always seed0, so n is 1 when no single resource matched a parser, and
    // that counts as failure.
    return n > 1 ? 0 : 1;
}
