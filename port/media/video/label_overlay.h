// The test pattern's text (the line's address), white on a shaded band at the picture's
// bottom left. Laying text out costs more than the rest of a call's media set-up, so each
// text is drawn once per process and picture size, and every frame only blends it in.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace korvane::media::video {

class LabelOverlay {
public:
    // The overlay for a text on pictures of that size, drawn the first time it is asked
    // for and shared after that; null for an empty text or a picture too small to carry it.
    // Any thread.
    static std::shared_ptr<const LabelOverlay> For(const std::string& text, int width, int height);

    // Blends the label into an I420 picture of the size it was drawn for. Any thread.
    void BlendInto(std::uint8_t* y, int yStride, std::uint8_t* u, std::uint8_t* v, int chromaStride) const;

    // Where it lands, in luma pixels; even, so that chroma lines up.
    int Left() const { return m_left; }
    int Top() const { return m_top; }
    int Width() const { return m_width; }
    int Height() const { return m_height; }

    // Drawn from premultiplied ARGB pixels (cairo's ARGB32, native endian) of width x height,
    // placed at left, top (both even).
    LabelOverlay(const std::uint32_t* argb, int stride, int width, int height, int left, int top);

private:
    int m_left = 0, m_top = 0, m_width = 0, m_height = 0;
    // Colour and opacity of each pixel, and of each 2x2 block for chroma.
    std::vector<std::uint8_t> m_y, m_alpha, m_u, m_v, m_chromaAlpha;
};

}  // namespace korvane::media::video
