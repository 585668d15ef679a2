// The converter gives, byte for byte, what the plain per-pixel formula gives (bilinear
// luma, nearest chroma, BT.601 video range), and its shortcuts for the sizes windows mostly
// paint give what its general path gives, whatever the picture and its row padding.
#include "port/media/video/frame_converter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <random>
#include <vector>

namespace korvane::media::video {
namespace {

struct Case {
    int fromWidth, fromHeight, toWidth, toHeight;
    bool padded = true;
};

// Planes of noise, so that a path that mixes up strides or planes, or reads a neighbour's
// sample, shows. Padded rows catch a mixed-up stride; planes without padding, each its
// own allocation of exactly its size, let the sanitizers catch a read past a plane's end.
struct NoiseFrame {
    std::vector<std::uint8_t> luma, u, v;
    VideoFrame frame;
    NoiseFrame(int width, int height, unsigned seed, bool padded = true) {
        std::mt19937 random(seed);
        std::uniform_int_distribution<int> byte(0, 255);
        const int chromaWidth = (width + 1) / 2, chromaHeight = (height + 1) / 2;
        const int stride = width + (padded ? 7 : 0), chromaStride = chromaWidth + (padded ? 5 : 0);
        luma.resize(static_cast<size_t>(stride * height));
        u.resize(static_cast<size_t>(chromaStride * chromaHeight));
        v.resize(u.size());
        for (auto* plane : {&luma, &u, &v})
            for (std::uint8_t& sample : *plane) sample = static_cast<std::uint8_t>(byte(random));
        frame = VideoFrame{luma.data(), width, height, stride, PixelFormat::I420};
        frame.u = u.data();
        frame.v = v.data();
        frame.chromaStride = chromaStride;
    }
};

std::uint8_t Clamp(int v) { return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// Source position of output pixel i, in 1/256ths of a sample, pixel centres lined up.
std::pair<int, int> Tap(int i, int from, int to) {
    long long pos = ((2LL * i + 1) * from * 256) / (2LL * to) - 128;
    pos = std::clamp<long long>(pos, 0, (from - 1) * 256LL);
    const int first = static_cast<int>(pos >> 8);
    if (first >= from - 1) return {from - 1, 0};
    return {first, static_cast<int>(pos & 255)};
}

// Every output pixel on its own from its four luma samples and its one chroma sample.
std::vector<std::uint8_t> Reference(const VideoFrame& f, int width, int height, int stride) {
    std::vector<std::uint8_t> out(static_cast<size_t>(stride * height), 0x5a);
    auto luma = [&](int x, int y) { return f.data[y * f.stride + x]; };
    for (int y = 0; y < height; ++y) {
        const auto [row, wy] = Tap(y, f.height, height);
        for (int x = 0; x < width; ++x) {
            const auto [col, wx] = Tap(x, f.width, width);
            const int row1 = wy != 0 ? row + 1 : row, col1 = wx != 0 ? col + 1 : col;
            const int l = ((luma(col, row) * (256 - wx) + luma(col1, row) * wx) * (256 - wy) +
                           (luma(col, row1) * (256 - wx) + luma(col1, row1) * wx) * wy + (1 << 15)) >> 16;
            const int chroma = ((row + (wy >= 128 ? 1 : 0)) / 2) * f.chromaStride + (col + (wx >= 128 ? 1 : 0)) / 2;
            const int c = 298 * (l - 16) + 128, d = f.u[chroma] - 128, e = f.v[chroma] - 128;
            std::uint8_t* o = &out[static_cast<size_t>(y * stride + x * 4)];
            o[0] = Clamp((c + 516 * d) >> 8);
            o[1] = Clamp((c - 100 * d - 208 * e) >> 8);
            o[2] = Clamp((c + 409 * e) >> 8);
            o[3] = 0xff;
        }
    }
    return out;
}

TEST(FrameConverter, GivesWhatThePlainFormulaGives) {
    const Case cases[] = {
        {352, 288, 174, 142},  // a bordered default window on CIF
        {352, 288, 640, 480},  // larger than the picture
        {352, 288, 352, 288},  // the frame's own size
        {352, 288, 176, 144},  // half
        {17, 13, 5, 31},       // odd sides, narrower and taller
        {2, 2, 1, 1},          // the smallest picture there is
        // Planes that end where their last row ends.
        {352, 288, 174, 142, false},
        {17, 13, 174, 142, false},  // odd sides, much larger: the last column and row
        {17, 13, 17, 13, false},
        {34, 26, 17, 13, false},
        {1, 1, 1, 1, false},  // one sample
        {1, 1, 3, 2, false},  // one sample, larger
        {2, 1, 5, 3, false},
        {1, 2, 1, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fromWidth << "x" << c.fromHeight << " to " << c.toWidth << "x"
                                        << c.toHeight << (c.padded ? "" : ", unpadded"));
        NoiseFrame noise(c.fromWidth, c.fromHeight, static_cast<unsigned>(c.fromHeight * 17 + c.toHeight), c.padded);
        const int stride = c.toWidth * 4 + 12;
        std::vector<std::uint8_t> out(static_cast<size_t>(stride * c.toHeight), 0x5a);
        FrameConverter().Convert(noise.frame, out.data(), c.toWidth, c.toHeight, stride);
        EXPECT_EQ(out, Reference(noise.frame, c.toWidth, c.toHeight, stride));
    }
}

TEST(FrameConverter, ShortcutsGiveWhatTheGeneralPathGives) {
    const Case cases[] = {
        {352, 288, 352, 288},  // the frame's own size
        {352, 288, 176, 144},  // half: the default window on CIF
        {17, 13, 17, 13},      // odd sides: the last chroma sample covers one column or row
        {34, 26, 17, 13},      // half of an even frame into odd sides
        {352, 288, 200, 150},  // no shortcut: both take the general path
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fromWidth << "x" << c.fromHeight << " to " << c.toWidth << "x"
                                        << c.toHeight);
        NoiseFrame noise(c.fromWidth, c.fromHeight, static_cast<unsigned>(c.fromWidth * 31 + c.toWidth));
        const int stride = c.toWidth * 4 + 12;
        std::vector<std::uint8_t> fast(static_cast<size_t>(stride * c.toHeight), 0x5a);
        std::vector<std::uint8_t> general = fast;
        FrameConverter().Convert(noise.frame, fast.data(), c.toWidth, c.toHeight, stride);
        FrameConverter(false).Convert(noise.frame, general.data(), c.toWidth, c.toHeight, stride);
        EXPECT_EQ(fast, general);
    }
}

}  // namespace
}  // namespace korvane::media::video
