// korvane_icongen OUTPUT.ico: writes the application icon, nine images (48, 32
// and 16 pixels, each at 4, 8 and 24 bits per pixel), lowest colour depth first.
#include <cstdio>
#include <exception>
#include <fstream>
#include <vector>

#include "artwork.h"
#include "ico_writer.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT.ico\n", argc > 0 ? argv[0] : "korvane_icongen");
        return 2;
    }
    try {
        std::vector<korvane::tools::IcoImage> images;
        for (int bitCount : {4, 8, 24}) {
            for (int size : {48, 32, 16}) {
                images.push_back(korvane::tools::EncodeIconImage(korvane::tools::RenderArtwork(size), size, bitCount));
            }
        }
        const std::vector<std::uint8_t> ico = korvane::tools::BuildIco(images);
        std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(ico.data()), static_cast<std::streamsize>(ico.size()));
        out.close();
        if (!out) {
            std::fprintf(stderr, "korvane_icongen: cannot write %s\n", argv[1]);
            return 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "korvane_icongen: %s\n", e.what());
        return 1;
    }
    return 0;
}
