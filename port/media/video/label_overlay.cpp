/*
 * Renders a line of text once into I420 planes with opacity, then mixes those into video frames.
 * LabelOverlay::For looks in a small list shared by the process and, on a miss, has Draw lay the
 * text out with Pango and paint it with cairo; the constructor converts those pixels to luma,
 * chroma and alpha. One mutex covers the list, the font map and the drawing. A finished overlay is
 * never changed, so BlendInto needs no lock.
 */
#include "port/media/video/label_overlay.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <mutex>

#include "port/media/gst_ref.h"

namespace korvane::media::video {

namespace {

constexpr int kEdge = 24;    // from the picture's left and bottom edges
constexpr int kMargin = 4;   // of the band around the text
constexpr double kShade = 0.55;
constexpr std::size_t kKept = 8;  // a line's address per local address, and a few sizes
constexpr glong kMostCharacters = 200;  // far more than fits; Pango lays out all it is given

// A null overlay is a valid entry: it records that this text cannot be shown at this size, which
// saves laying it out again for the same answer.
struct Drawn {
    std::string text;
    int width;
    int height;
    std::shared_ptr<const LabelOverlay> overlay;
};

std::mutex g_mutex;
std::vector<Drawn> g_drawn;  // oldest first
// Kept for the process: its fonts, once matched and loaded, are what makes the next text cheap.
PangoFontMap* g_fontMap = nullptr;

// Rounds up, 109 to 110, so that the band covers whole 2x2 chroma blocks.
int Even(int n) { return (n + 1) & ~1; }

// Alpha 0 leaves the picture's value as it was and 255 replaces it. For over 16, under 200 and
// alpha 140, t is 25368 and the result 99, where the exact quotient is 98.98.
std::uint8_t Mix(unsigned over, unsigned under, unsigned alpha) {
    unsigned t = over * alpha + under * (255 - alpha) + 128;
    return static_cast<std::uint8_t>((t + (t >> 8)) >> 8);  // t / 255, rounded
}

std::shared_ptr<const LabelOverlay> Draw(const std::string& text, int width, int height) {
    // A picture 352 wide leaves 296 pixels for text; below 72 wide there are fewer than 16 and
    // nothing is drawn.
    const int textWidth = width - 2 * kEdge - 2 * kMargin;
    if (text.empty() || textWidth < 16) return nullptr;
    // Created on first use without a lock of its own: Draw must run with g_mutex held.
    if (g_fontMap == nullptr) g_fontMap = pango_cairo_font_map_new();
    GObjectRef<PangoContext> context(pango_font_map_create_context(g_fontMap));
    // Fixes the text's size in pixels: at 96 dpi, 14 points are about 18.7 pixels.
    pango_cairo_context_set_resolution(context.get(), 96);
    GObjectRef<PangoLayout> layout(pango_layout_new(context.get()));
    PangoFontDescription* font = pango_font_description_from_string("Sans Bold 14");
    pango_layout_set_font_description(layout.get(), font);
    pango_font_description_free(font);
    // A line break in the text must not start a second line and make the band taller.
    pango_layout_set_single_paragraph_mode(layout.get(), TRUE);
    pango_layout_set_ellipsize(layout.get(), PANGO_ELLIPSIZE_END);
    pango_layout_set_width(layout.get(), textWidth * PANGO_SCALE);
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));  // Pango takes only UTF-8
    // Cuts by characters, not bytes, so a multi-byte character is never split; this needs the
    // validated copy.
    gchar* cut = g_utf8_substring(valid, 0, std::min(g_utf8_strlen(valid, -1), kMostCharacters));
    pango_layout_set_text(layout.get(), cut, -1);
    g_free(cut);
    g_free(valid);

    PangoRectangle logical{};
    pango_layout_get_pixel_extents(layout.get(), nullptr, &logical);
    const int bandWidth = Even(logical.width + 2 * kMargin);
    const int bandHeight = Even(logical.height + 2 * kMargin);
    // Pango may let an ellipsis run past the width it was given: what does not fit is not drawn.
    if (logical.width <= 0 || bandHeight + kEdge > height || (kEdge & ~1) + bandWidth > width) return nullptr;

    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, bandWidth, bandHeight);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return nullptr;
    }
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgba(cr, 0, 0, 0, kShade);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    // The logical rectangle may not start at 0, 0; subtracting its origin puts its corner exactly
    // kMargin inside the band.
    cairo_move_to(cr, kMargin - logical.x, kMargin - logical.y);
    pango_cairo_show_layout(cr, layout.get());
    cairo_destroy(cr);
    // Pending drawing must be finished before the pixels are read directly.
    cairo_surface_flush(surface);
    // The constructor converts the pixels into its own vectors, so the surface can go right after.
    // The stride is passed in pixels, not bytes, and the top is rounded down to even: height 145
    // with a band of 30 gives 91, then 90.
    auto overlay = std::make_shared<LabelOverlay>(
        reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(surface)),
        cairo_image_surface_get_stride(surface) / 4, bandWidth, bandHeight, kEdge & ~1,
        (height - kEdge - bandHeight) & ~1);
    cairo_surface_destroy(surface);
    return overlay;
}

}  // namespace

std::shared_ptr<const LabelOverlay> LabelOverlay::For(const std::string& text, int width, int height) {
    // Held while drawing too, so a second caller with the same text waits and then finds it in the
    // list.
    std::lock_guard lock(g_mutex);  // also keeps Pango, which is not thread-safe, to one thread at a time
    for (const Drawn& d : g_drawn)
        if (d.width == width && d.height == height && d.text == text) return d.overlay;
    std::shared_ptr<const LabelOverlay> overlay = Draw(text, width, height);
    // Drops the entry added first, however recently it was used. Whoever still holds that overlay
    // keeps it alive.
    if (g_drawn.size() == kKept) g_drawn.erase(g_drawn.begin());
    g_drawn.push_back({text, width, height, overlay});
    return overlay;
}

// Width and height must be even, as Draw makes them; an odd last row or column would get no
// chroma.
LabelOverlay::LabelOverlay(const std::uint32_t* argb, int stride, int width, int height, int left, int top)
    : m_left(left), m_top(top), m_width(width), m_height(height) {
    const auto n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    m_y.resize(n);
    m_alpha.resize(n);
    // Chroma at full resolution, kept only until it is averaged over 2x2 blocks below.
    std::vector<int> u(n), v(n);
    for (int row = 0; row < height; ++row) {
        for (int x = 0; x < width; ++x) {
            const std::uint32_t p = argb[static_cast<std::ptrdiff_t>(row) * stride + x];
            const int a = static_cast<int>(p >> 24);
            // Premultiplied: back to the pixel's own colour.
            auto channel = [&](int shift) { return a == 0 ? 0 : static_cast<int>((p >> shift) & 0xff) * 255 / a; };
            // White comes out as luma 235 and black as 16, both with chroma 128.
            const int r = channel(16), g = channel(8), b = channel(0);
            const std::size_t i = static_cast<std::size_t>(row) * width + x;
            m_alpha[i] = static_cast<std::uint8_t>(a);
            // BT.601, video range
            m_y[i] = static_cast<std::uint8_t>(16 + ((66 * r + 129 * g + 25 * b + 128) >> 8));
            u[i] = 128 + ((-38 * r - 74 * g + 112 * b + 128) >> 8);
            v[i] = 128 + ((112 * r - 94 * g - 18 * b + 128) >> 8);
        }
    }
    const int cw = width / 2, ch = height / 2;
    m_u.resize(static_cast<std::size_t>(cw) * ch);
    m_v.resize(m_u.size());
    m_chromaAlpha.resize(m_u.size());
    for (int row = 0; row < ch; ++row) {
        for (int x = 0; x < cw; ++x) {
            int alpha = 0, su = 0, sv = 0;
            for (int dy = 0; dy < 2; ++dy)
                for (int dx = 0; dx < 2; ++dx) {
                    const std::size_t i = static_cast<std::size_t>(2 * row + dy) * width + 2 * x + dx;
                    alpha += m_alpha[i];
                    // Weighted by opacity, so transparent pixels do not tint the block: with
                    // alphas 255, 0, 0, 0 the block takes the first pixel's colour at alpha 63.
                    su += u[i] * m_alpha[i];
                    sv += v[i] * m_alpha[i];
                }
            const std::size_t c = static_cast<std::size_t>(row) * cw + x;
            m_chromaAlpha[c] = static_cast<std::uint8_t>(alpha / 4);
            // A fully transparent block has no weights to divide by; its neutral 128 is never
            // seen, as its alpha is 0.
            m_u[c] = static_cast<std::uint8_t>(alpha == 0 ? 128 : su / alpha);
            m_v[c] = static_cast<std::uint8_t>(alpha == 0 ? 128 : sv / alpha);
        }
    }
}

// The planes must belong to a picture of the size given to For, since the position was worked out
// from it.
void LabelOverlay::BlendInto(std::uint8_t* y, int yStride, std::uint8_t* u, std::uint8_t* v, int chromaStride) const {
    for (int row = 0; row < m_height; ++row) {
        std::uint8_t* line = y + static_cast<std::ptrdiff_t>(m_top + row) * yStride + m_left;
        const std::size_t i = static_cast<std::size_t>(row) * m_width;
        for (int x = 0; x < m_width; ++x) line[x] = Mix(m_y[i + x], line[x], m_alpha[i + x]);
    }
    const int cw = m_width / 2;
    for (int row = 0; row < m_height / 2; ++row) {
        // Left and top are even, so halving them is exact and the chroma lies under its luma.
        const std::ptrdiff_t offset = static_cast<std::ptrdiff_t>(m_top / 2 + row) * chromaStride + m_left / 2;
        std::uint8_t* lu = u + offset;
        std::uint8_t* lv = v + offset;
        const std::size_t c = static_cast<std::size_t>(row) * cw;
        for (int x = 0; x < cw; ++x) {
            lu[x] = Mix(m_u[c + x], lu[x], m_chromaAlpha[c + x]);
            lv[x] = Mix(m_v[c + x], lv[x], m_chromaAlpha[c + x]);
        }
    }
}

}  // namespace korvane::media::video
