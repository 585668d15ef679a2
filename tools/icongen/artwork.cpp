/*
 * Draws the icon by point sampling. Shape tests tell whether a point of the unit square lies in
 * the badge or the glyph, and RenderArtwork counts the hits on an 8 by 8 grid inside each pixel.
 * The badge count becomes the pixel's coverage, and the glyph's share of that count sets the blend
 * towards white.
 */
#include "artwork.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace korvane::tools {

Rgb Mix(Rgb a, Rgb b, float t) { return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t}; }

namespace {

// Shapes live in the unit square, y pointing down.
bool InRoundedRect(float x, float y, float x0, float y0, float x1, float y1, float radius) {
    if (x < x0 || x > x1 || y < y0 || y > y1) return false;
    // The nearest point of the rectangle shrunk by the radius; the point is inside when it is
    // within one radius of it. For the badge, (0.05, 0.05) clamps to (0.25, 0.25), and 0.04 + 0.04
    // exceeds 0.0484, so the corner is cut off. The radius must not exceed half of either side,
    // because std::clamp needs low <= high.
    const float cx = std::clamp(x, x0 + radius, x1 - radius);
    const float cy = std::clamp(y, y0 + radius, y1 - radius);
    const float dx = x - cx, dy = y - cy;
    return dx * dx + dy * dy <= radius * radius;
}

struct Point {
    float x, y;
};

// A convex polygon given clockwise (in y-down coordinates).
template <std::size_t N>
bool InConvex(float x, float y, const std::array<Point, N>& p) {
    for (std::size_t i = 0; i < N; ++i) {
        const Point a = p[i], b = p[(i + 1) % N];
        // The cross product is negative when the point lies outside this edge. Points exactly on
        // an edge count as inside; listing the corners the other way round would reject the
        // interior.
        if ((b.x - a.x) * (y - a.y) - (b.y - a.y) * (x - a.x) < 0) return false;
    }
    return true;
}

bool InBadge(float x, float y) { return InRoundedRect(x, y, 0.03f, 0.03f, 0.97f, 0.97f, 0.22f); }

bool InGlyph(float x, float y) {
    // Camera body, with a lens hood widening to the right.
    if (InRoundedRect(x, y, 0.16f, 0.31f, 0.62f, 0.69f, 0.07f)) return true;
    // The hood starts at 0.58 while the body ends at 0.62, so the two overlap and leave no gap.
    static constexpr std::array<Point, 4> kHood{{{0.58f, 0.44f}, {0.85f, 0.31f}, {0.85f, 0.69f}, {0.58f, 0.56f}}};
    return InConvex(x, y, kHood);
}

}  // namespace

std::vector<ArtworkPixel> RenderArtwork(int size) {
    constexpr int kSamples = 8;  // per axis
    std::vector<ArtworkPixel> pixels(static_cast<std::size_t>(size) * static_cast<std::size_t>(size));
    for (int py = 0; py < size; ++py) {
        for (int px = 0; px < size; ++px) {
            int badge = 0, glyph = 0;
            for (int sy = 0; sy < kSamples; ++sy) {
                for (int sx = 0; sx < kSamples; ++sx) {
                    const float x = (static_cast<float>(px) + (static_cast<float>(sx) + 0.5f) / kSamples) /
                                    static_cast<float>(size);
                    const float y = (static_cast<float>(py) + (static_cast<float>(sy) + 0.5f) / kSamples) /
                                    static_cast<float>(size);
                    // Glyph hits are counted only within the badge, which keeps glyph <= badge and
                    // the blend below within 0..1.
                    if (!InBadge(x, y)) continue;
                    ++badge;
                    if (InGlyph(x, y)) ++glyph;
                }
            }
            ArtworkPixel& out =
                pixels[static_cast<std::size_t>(py) * static_cast<std::size_t>(size) + static_cast<std::size_t>(px)];
            out.coverage = static_cast<float>(badge) / (kSamples * kSamples);
            const float t = (static_cast<float>(py) + 0.5f) / static_cast<float>(size);
            const Rgb background = Mix(kBadgeTop, kBadgeBottom, t);
            // Dividing by the badge hits, not by all 64 samples, keeps edge colours undimmed: 32
            // badge and 16 glyph hits give coverage 0.5 and a half blend. The first branch avoids
            // dividing by zero.
            out.color = badge == 0 ? background
                                   : Mix(background, kGlyph, static_cast<float>(glyph) / static_cast<float>(badge));
        }
    }
    return pixels;
}

}  // namespace korvane::tools
