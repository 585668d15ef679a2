#include "port/media/video/label_overlay.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace korvane::media::video {
namespace {

constexpr std::uint8_t kGrey = 128;

// An I420 picture of one flat grey, with strides wider than the picture.
struct Picture {
    int width, height, stride, chromaStride;
    std::vector<std::uint8_t> y, u, v;
    Picture(int w, int h)
        : width(w), height(h), stride(w + 16), chromaStride((w + 1) / 2 + 8),
          y(static_cast<std::size_t>(stride) * h, kGrey),
          u(static_cast<std::size_t>(chromaStride) * ((h + 1) / 2), kGrey),
          v(static_cast<std::size_t>(chromaStride) * ((h + 1) / 2), kGrey) {}
    void Blend(const LabelOverlay& label) { label.BlendInto(y.data(), stride, u.data(), v.data(), chromaStride); }
    std::uint8_t Y(int x, int row) const { return y[static_cast<std::size_t>(row) * stride + x]; }
};

TEST(LabelOverlay, IsDrawnOnceForEachTextAndSize) {
    auto first = LabelOverlay::For("sip:alice@192.0.2.1", 352, 288);
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(first, LabelOverlay::For("sip:alice@192.0.2.1", 352, 288));
    EXPECT_NE(first, LabelOverlay::For("sip:bob@192.0.2.1", 352, 288));
    EXPECT_NE(first, LabelOverlay::For("sip:alice@192.0.2.1", 640, 480));
}

// White text on a darker band at the bottom left; everything else, the padding of each
// line included, is left as it was.
TEST(LabelOverlay, BlendsOnlyItsBandAtTheBottomLeft) {
    Picture picture(352, 288);
    auto label = LabelOverlay::For("sip:alice@192.0.2.1:5070", picture.width, picture.height);
    ASSERT_NE(nullptr, label);
    EXPECT_EQ(0, label->Left() % 2);
    EXPECT_EQ(0, label->Top() % 2);
    EXPECT_LT(label->Left(), picture.width / 4);
    EXPECT_GT(label->Top(), picture.height / 2);
    EXPECT_LE(label->Left() + label->Width(), picture.width);
    EXPECT_LE(label->Top() + label->Height(), picture.height);
    picture.Blend(*label);

    int bright = 0, dark = 0;
    for (int row = 0; row < picture.height; ++row)
        for (int x = 0; x < picture.stride; ++x) {
            const bool inside = x >= label->Left() && x < label->Left() + label->Width() && row >= label->Top() &&
                                row < label->Top() + label->Height();
            if (!inside) {
                ASSERT_EQ(kGrey, picture.Y(x, row)) << x << "," << row;
                continue;
            }
            bright += picture.Y(x, row) > 200;
            dark += picture.Y(x, row) < kGrey - 30;
        }
    EXPECT_GT(bright, 50);  // the text
    EXPECT_GT(dark, bright);  // the band behind it
    for (int row = 0; row < (picture.height + 1) / 2; ++row)
        for (int x = 0; x < picture.chromaStride; ++x) {
            const bool inside = x >= label->Left() / 2 && x < (label->Left() + label->Width()) / 2 &&
                                row >= label->Top() / 2 && row < (label->Top() + label->Height()) / 2;
            const std::size_t i = static_cast<std::size_t>(row) * picture.chromaStride + x;
            if (!inside) {
                ASSERT_EQ(kGrey, picture.u[i]) << x << "," << row;
            }
            EXPECT_NEAR(kGrey, picture.u[i], 2);  // grey and white stay colourless
            EXPECT_NEAR(kGrey, picture.v[i], 2);
        }
}

// Texts from outside: whatever they hold, the label is one line that fits the picture.
TEST(LabelOverlay, OddTextsMakeOneLineThatFits) {
    auto plain = LabelOverlay::For("sip:a@b", 352, 288);
    ASSERT_NE(nullptr, plain);
    const std::string texts[] = {
        std::string(600, 'w'),                    // wider than the picture: cut short
        std::string(1 << 20, 'x'),                // a megabyte
        "sip:a@b\nsecond line\r\nthird",          // line breaks
        "sip:\t\x01\x7f\x1b[2J@b",                  // control characters
        std::string("sip:\xff\xfe@b\xc3"),        // not UTF-8
        "<b>sip:a@b</b> &amp;",                   // markup is only text
        "sip:\xea\xb9\x80\xec\xb2\xa0\xec\x88\x98@b",  // Korean
    };
    for (const std::string& text : texts) {
        Picture picture(176, 144);
        auto label = LabelOverlay::For(text, picture.width, picture.height);
        ASSERT_NE(nullptr, label) << text.substr(0, 40);
        EXPECT_LE(label->Left() + label->Width(), picture.width) << text.substr(0, 40);
        // One line, whatever its script or font: two would take twice the text's height.
        EXPECT_LT(label->Height(), 2 * plain->Height() - 12) << text.substr(0, 40);
        picture.Blend(*label);
    }
}

TEST(LabelOverlay, NothingForNoTextOrAPictureTooSmall) {
    EXPECT_EQ(nullptr, LabelOverlay::For("", 352, 288));
    EXPECT_EQ(nullptr, LabelOverlay::For("sip:a@b", 64, 288));
    EXPECT_EQ(nullptr, LabelOverlay::For("sip:a@b", 352, 32));
    EXPECT_EQ(nullptr, LabelOverlay::For("sip:a@b", 16, 16));
}

}  // namespace
}  // namespace korvane::media::video
