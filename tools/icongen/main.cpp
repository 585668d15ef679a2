// korvane_icongen OUTPUT.ico: writes the application icon, nine images (48, 32
// and 16 pixels, each at 4, 8 and 24 bits per pixel), lowest colour depth first.
// korvane_icongen --png SIZE OUTPUT.png: the same artwork at SIZE × SIZE, with
// alpha, for the desktop's icon theme.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

#include "artwork.h"
#include "ico_writer.h"
#include "png_writer.h"

namespace {

int WriteIco(const char* path) {
    std::vector<korvane::tools::IcoImage> images;
    for (int bitCount : {4, 8, 24}) {
        for (int size : {48, 32, 16}) {
            // The same size goes to both calls, because EncodeIconImage throws when the pixel
            // count does not match it.
            images.push_back(korvane::tools::EncodeIconImage(korvane::tools::RenderArtwork(size), size, bitCount));
        }
    }
    const std::vector<std::uint8_t> ico = korvane::tools::BuildIco(images);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(ico.data()), static_cast<std::streamsize>(ico.size()));
    // Closing flushes what is still buffered, so the one test below covers a failed open, write or
    // flush.
    out.close();
    if (!out) {
        std::fprintf(stderr, "korvane_icongen: cannot write %s\n", path);
        return 1;
    }
    return 0;
}

int WritePng(const char* sizeText, const char* path) {
    char* end = nullptr;
    const long size = std::strtol(sizeText, &end, 10);
    // The first test catches text without a number, the second trailing characters as in "48px". A
    // number too large for long comes back as LONG_MAX or LONG_MIN and fails the range test.
    if (end == sizeText || *end != '\0' || size < 1 || size > 1024) {
        std::fprintf(stderr, "korvane_icongen: bad size %s\n", sizeText);
        return 2;
    }
    const int n = static_cast<int>(size);
    if (!korvane::tools::WritePng(korvane::tools::RenderArtwork(n), n, path)) {
        std::fprintf(stderr, "korvane_icongen: cannot write %s\n", path);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Exceptions from rendering and encoding end here as exit code 1, like a failed write.
    // Arguments that match neither form fall through to the usage text and exit code 2, which a
    // bad size also returns.
    try {
        if (argc == 2) return WriteIco(argv[1]);
        if (argc == 4 && std::string(argv[1]) == "--png") return WritePng(argv[2], argv[3]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "korvane_icongen: %s\n", e.what());
        return 1;
    }
    // argv[0] is not there to print when argc is 0.
    const char* self = argc > 0 ? argv[0] : "korvane_icongen";
    std::fprintf(stderr, "usage: %s OUTPUT.ico\n       %s --png SIZE OUTPUT.png\n", self, self);
    return 2;
}
