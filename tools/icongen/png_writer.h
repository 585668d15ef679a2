// Writes rendered artwork as a PNG with straight (not premultiplied) alpha: the
// badge's coverage is the alpha, so edges stay smooth on any background.
#pragma once

#include <string>
#include <vector>

#include "artwork.h"

namespace korvane::tools {

// False when the file cannot be written.
bool WritePng(const std::vector<ArtworkPixel>& pixels, int size, const std::string& path);

}  // namespace korvane::tools
