// Encodes rendered artwork as icon images (BITMAPINFOHEADER DIBs with an XOR
// bitmap and an AND mask) and packs them into an .ico file image.
#pragma once

#include <cstdint>
#include <vector>

#include "artwork.h"

namespace korvane::tools {

struct IcoImage {
    int size = 0;      // width = height, 1..255
    int bitCount = 0;  // 4, 8 or 24
    std::vector<std::uint8_t> dib;
};

// Pixels below half coverage become transparent through the AND mask.
IcoImage EncodeIconImage(const std::vector<ArtworkPixel>& pixels, int size, int bitCount);

// ICONDIR, its entries, then the images, in the given order.
std::vector<std::uint8_t> BuildIco(const std::vector<IcoImage>& images);

}  // namespace korvane::tools
