#include "port/media/video/frame_converter.h"

#include <algorithm>
#include <bit>

namespace korvane::media::video {

// Pixels are written as 0xffRRGGBB words: BGRx bytes in memory.
static_assert(std::endian::native == std::endian::little);

namespace {

// One row from its luma and the chroma under each pixel. Kept free of lookups and
// branches so that the compiler turns it into vector code: this loop is most of what
// painting a picture costs. Where an x86-64 processor has AVX2 it takes twice the pixels a
// step, with minimum and maximum instructions for the clamping that SSE2 lacks.
#if defined(__x86_64__)
[[gnu::target_clones("avx2", "default")]]
#endif
void Row(const std::uint8_t* luma, const std::uint8_t* u, const std::uint8_t* v, std::uint32_t* out, int n) {
    for (int x = 0; x < n; ++x) {
        const int c = 298 * (luma[x] - 16) + 128;
        const int d = u[x] - 128;
        const int e = v[x] - 128;
        const int b = std::clamp((c + 516 * d) >> 8, 0, 255);
        const int g = std::clamp((c - 100 * d - 208 * e) >> 8, 0, 255);
        const int r = std::clamp((c + 409 * e) >> 8, 0, 255);
        out[x] = 0xff000000u | static_cast<std::uint32_t>(r << 16 | g << 8 | b);
    }
}

// Each chroma sample under the two pixels it covers.
void Doubled(const std::uint8_t* from, std::uint8_t* to, int n) {
    for (int x = 0; x < n; ++x) to[x] = from[x / 2];
}

std::uint32_t* OutRow(std::uint8_t* out, int stride, int y) {
    return reinterpret_cast<std::uint32_t*>(out + static_cast<std::ptrdiff_t>(y) * stride);
}

}  // namespace

// One output pixel per source pixel: the general path's taps all have weight 0 there.
void FrameConverter::SameSize(const VideoFrame& f, std::uint8_t* out, int stride) {
    m_u.resize(static_cast<std::size_t>(f.width));
    m_v.resize(static_cast<std::size_t>(f.width));
    for (int y = 0; y < f.height; ++y) {
        const std::ptrdiff_t chroma = static_cast<std::ptrdiff_t>(y / 2) * f.chromaStride;
        // Rows share their chroma in pairs.
        if (y % 2 == 0) {
            Doubled(f.u + chroma, m_u.data(), f.width);
            Doubled(f.v + chroma, m_v.data(), f.width);
        }
        Row(f.data + static_cast<std::ptrdiff_t>(y) * f.stride, m_u.data(), m_v.data(), OutRow(out, stride, y),
            f.width);
    }
}

// Each output pixel from two by two source pixels: the general path's taps all lie
// halfway, and its chroma is the one sample under them.
void FrameConverter::Half(const VideoFrame& f, std::uint8_t* out, int width, int height, int stride) {
    m_luma.resize(static_cast<std::size_t>(width));
    std::uint8_t* luma = m_luma.data();
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* y0 = f.data + static_cast<std::ptrdiff_t>(2 * y) * f.stride;
        const std::uint8_t* y1 = y0 + f.stride;
        for (int x = 0; x < width; ++x)
            luma[x] = static_cast<std::uint8_t>((y0[2 * x] + y0[2 * x + 1] + y1[2 * x] + y1[2 * x + 1] + 2) >> 2);
        const std::ptrdiff_t chroma = static_cast<std::ptrdiff_t>(y) * f.chromaStride;
        Row(luma, f.u + chroma, f.v + chroma, OutRow(out, stride, y), width);
    }
}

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
        // Chroma from the sample the nearer of the two lies in.
        taps[static_cast<std::size_t>(i)] = {first, weight != 0 ? first + 1 : first, weight,
                                             (first + (weight >= 128 ? 1 : 0)) / 2};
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
    m_blend.resize(static_cast<std::size_t>(f.width));
    m_luma.resize(static_cast<std::size_t>(width));
    m_u.resize(static_cast<std::size_t>(width));
    m_v.resize(static_cast<std::size_t>(width));
    std::uint16_t* blend = m_blend.data();
    for (int y = 0; y < height; ++y) {
        const Tap row = m_rows[static_cast<std::size_t>(y)];
        const std::uint8_t* y0 = f.data + static_cast<std::ptrdiff_t>(row.first) * f.stride;
        const std::uint8_t* y1 = f.data + static_cast<std::ptrdiff_t>(row.next) * f.stride;
        // The two rows mixed once for the whole width (at most 255 * 256), then each
        // pixel from two of those: the same sum as mixing its four samples at once.
        const int wy = row.weight;
        for (int x = 0; x < f.width; ++x) blend[x] = static_cast<std::uint16_t>(y0[x] * (256 - wy) + y1[x] * wy);
        const std::uint8_t* u = f.u + static_cast<std::ptrdiff_t>(row.chroma) * f.chromaStride;
        const std::uint8_t* v = f.v + static_cast<std::ptrdiff_t>(row.chroma) * f.chromaStride;
        const Tap* col = m_columns.data();
        std::uint8_t* luma = m_luma.data();
        std::uint8_t* pu = m_u.data();
        std::uint8_t* pv = m_v.data();
        for (int x = 0; x < width; ++x) {
            const int wx = col[x].weight;
            const int mixed = blend[col[x].first] * (256 - wx) + blend[col[x].next] * wx;
            luma[x] = static_cast<std::uint8_t>((mixed + (1 << 15)) >> 16);
            pu[x] = u[col[x].chroma];
            pv[x] = v[col[x].chroma];
        }
        Row(luma, pu, pv, OutRow(out, stride, y), width);
    }
}

}  // namespace korvane::media::video
