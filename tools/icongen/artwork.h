// The application icon's artwork: a white video-camera glyph on a rounded blue
// badge, rendered at any size with supersampled edges.
#pragma once

#include <vector>

namespace korvane::tools {

struct Rgb {
    float r = 0, g = 0, b = 0;  // 0..1
};

// The artwork's colours: the badge is a vertical gradient, the glyph is white.
constexpr Rgb kBadgeTop{0.20f, 0.62f, 0.92f};
constexpr Rgb kBadgeBottom{0.09f, 0.36f, 0.72f};
constexpr Rgb kGlyph{1.0f, 1.0f, 1.0f};

Rgb Mix(Rgb a, Rgb b, float t);

struct ArtworkPixel {
    Rgb color;           // the colour where the badge covers the pixel
    float coverage = 0;  // how much of the pixel the badge covers, 0..1
};

// size × size pixels, rows from the top.
std::vector<ArtworkPixel> RenderArtwork(int size);

}  // namespace korvane::tools
