// The converter's shortcuts for the sizes windows mostly paint give what its general
// bilinear path gives, byte for byte, whatever the picture and its row padding.
#include "port/media/video/frame_converter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace korvane::media::video {
namespace {

struct Case {
    int fromWidth, fromHeight, toWidth, toHeight;
};

// Planes of noise with padded rows, so that a shortcut that mixes up strides or planes,
// or reads a neighbour's sample, shows.
struct NoiseFrame {
    std::vector<std::uint8_t> luma, u, v;
    VideoFrame frame;
    NoiseFrame(int width, int height, unsigned seed) {
        std::mt19937 random(seed);
        std::uniform_int_distribution<int> byte(0, 255);
        const int stride = width + 7, chromaWidth = (width + 1) / 2, chromaHeight = (height + 1) / 2;
        const int chromaStride = chromaWidth + 5;
        for (auto* plane : {&luma, &u, &v}) plane->clear();
        for (int i = 0; i < stride * height; ++i) luma.push_back(static_cast<std::uint8_t>(byte(random)));
        for (int i = 0; i < chromaStride * chromaHeight; ++i) {
            u.push_back(static_cast<std::uint8_t>(byte(random)));
            v.push_back(static_cast<std::uint8_t>(byte(random)));
        }
        frame = VideoFrame{luma.data(), width, height, stride, PixelFormat::I420};
        frame.u = u.data();
        frame.v = v.data();
        frame.chromaStride = chromaStride;
    }
};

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
