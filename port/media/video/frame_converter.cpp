#include "port/media/video/frame_converter.h"

#include <algorithm>

namespace korvane::media::video {

namespace {

inline std::uint8_t Clamp(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

inline void Pixel(std::uint8_t* o, int luma, int u, int v) {
    const int c = 298 * (luma - 16) + 128;
    const int d = u - 128;
    const int e = v - 128;
    o[0] = Clamp((c + 516 * d) >> 8);            // B
    o[1] = Clamp((c - 100 * d - 208 * e) >> 8);  // G
    o[2] = Clamp((c + 409 * e) >> 8);            // R
    o[3] = 0xff;
}

// One output pixel per source pixel: the general path's taps all have weight 0 there.
void SameSize(const VideoFrame& f, std::uint8_t* out, int stride) {
    for (int y = 0; y < f.height; ++y) {
        const std::uint8_t* luma = f.data + static_cast<std::ptrdiff_t>(y) * f.stride;
        const std::uint8_t* u = f.u + static_cast<std::ptrdiff_t>(y / 2) * f.chromaStride;
        const std::uint8_t* v = f.v + static_cast<std::ptrdiff_t>(y / 2) * f.chromaStride;
        std::uint8_t* o = out + static_cast<std::ptrdiff_t>(y) * stride;
        for (int x = 0; x < f.width; ++x, o += 4) Pixel(o, luma[x], u[x / 2], v[x / 2]);
    }
}

// Each output pixel from two by two source pixels: the general path's taps all lie
// halfway, and its chroma is the one sample under them.
void Half(const VideoFrame& f, std::uint8_t* out, int width, int height, int stride) {
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* y0 = f.data + static_cast<std::ptrdiff_t>(2 * y) * f.stride;
        const std::uint8_t* y1 = y0 + f.stride;
        const std::uint8_t* u = f.u + static_cast<std::ptrdiff_t>(y) * f.chromaStride;
        const std::uint8_t* v = f.v + static_cast<std::ptrdiff_t>(y) * f.chromaStride;
        std::uint8_t* o = out + static_cast<std::ptrdiff_t>(y) * stride;
        for (int x = 0; x < width; ++x, o += 4) {
            const int sum = y0[2 * x] + y0[2 * x + 1] + y1[2 * x] + y1[2 * x + 1];
            Pixel(o, (sum + 2) >> 2, u[x], v[x]);
        }
    }
}

}  // namespace

// Pixel centres line up: source position (i + 0.5) * from / to - 0.5, in 1/256ths.
void FrameConverter::Taps(std::vector<Tap>& taps, int from, int to) {
    taps.resize(static_cast<std::size_t>(to));
    for (int i = 0; i < to; ++i) {
        long long pos = ((2LL * i + 1) * from * 256) / (2LL * to) - 128;
        pos = std::clamp<long long>(pos, 0, (from - 1) * 256LL);
        int first = static_cast<int>(pos >> 8);
        int weight = static_cast<int>(pos & 255);
        if (first >= from - 1) {
            first = from - 1;
            weight = 0;
        }
        taps[static_cast<std::size_t>(i)] = {first, weight};
    }
}

void FrameConverter::Convert(const VideoFrame& f, std::uint8_t* out, int width, int height, int stride) {
    if (width <= 0 || height <= 0) return;
    if (m_shortcuts && width == f.width && height == f.height) return SameSize(f, out, stride);
    if (m_shortcuts && 2 * width == f.width && 2 * height == f.height) return Half(f, out, width, height, stride);
    Scaled(f, out, width, height, stride);
}

void FrameConverter::Scaled(const VideoFrame& f, std::uint8_t* out, int width, int height, int stride) {
    if (f.width != m_fromWidth || f.height != m_fromHeight || width != m_toWidth || height != m_toHeight) {
        Taps(m_columns, f.width, width);
        Taps(m_rows, f.height, height);
        m_fromWidth = f.width;
        m_fromHeight = f.height;
        m_toWidth = width;
        m_toHeight = height;
    }
    for (int y = 0; y < height; ++y) {
        const Tap row = m_rows[static_cast<std::size_t>(y)];
        const std::uint8_t* y0 = f.data + static_cast<std::ptrdiff_t>(row.first) * f.stride;
        const std::uint8_t* y1 = row.weight != 0 ? y0 + f.stride : y0;
        // Chroma from the row the luma's nearer sample lies in.
        const int chromaRow = (row.first + (row.weight >= 128 ? 1 : 0)) / 2;
        const std::uint8_t* u = f.u + static_cast<std::ptrdiff_t>(chromaRow) * f.chromaStride;
        const std::uint8_t* v = f.v + static_cast<std::ptrdiff_t>(chromaRow) * f.chromaStride;
        const int wy = row.weight;
        std::uint8_t* o = out + static_cast<std::ptrdiff_t>(y) * stride;
        for (int x = 0; x < width; ++x) {
            const Tap col = m_columns[static_cast<std::size_t>(x)];
            const int x1 = col.weight != 0 ? col.first + 1 : col.first;
            const int wx = col.weight;
            const int top = y0[col.first] * (256 - wx) + y0[x1] * wx;
            const int bottom = y1[col.first] * (256 - wx) + y1[x1] * wx;
            const int luma = (top * (256 - wy) + bottom * wy + (1 << 15)) >> 16;
            const int chromaColumn = (col.first + (wx >= 128 ? 1 : 0)) / 2;
            Pixel(o, luma, u[chromaColumn], v[chromaColumn]);
            o += 4;
        }
    }
}

}  // namespace korvane::media::video
