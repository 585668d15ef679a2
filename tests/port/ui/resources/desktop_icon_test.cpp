// The icon theme's PNGs, which the desktop shows for the installed program, are
// the artwork of the resource icon that its windows carry.
#include <gtest/gtest.h>

#include <QImage>
#include <QString>

#include "port/ui/resources/resources.h"

namespace korvane::res {
namespace {

TEST(DesktopIcons, EveryThemeSizeIsTheResourceIconsArtworkWithSmoothEdges) {
    for (int size : {16, 24, 32, 48, 64, 128, 256}) {
        SCOPED_TRACE("size " + std::to_string(size));
        const QImage png =
            QImage(QString(KORVANE_ICON_DIR "/%1x%1/apps/org.korvane.Korvane.png").arg(size))
                .convertToFormat(QImage::Format_ARGB32);
        ASSERT_FALSE(png.isNull());
        ASSERT_EQ(png.width(), size);
        ASSERT_EQ(png.height(), size);
        EXPECT_EQ(qAlpha(png.pixel(0, 0)), 0);
        EXPECT_EQ(png.pixel(size / 3, size / 2), 0xFFFFFFFFu);  // the glyph

        int partial = 0;
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x) partial += qAlpha(png.pixel(x, y)) % 255 != 0;
        EXPECT_GT(partial, 0) << "the badge's edge is not antialiased";

        // The .ico has this size too: same colours where it is opaque, and its
        // mask is the PNG's alpha cut at one half.
        auto icon = LoadGroupIconImage(LinkedResources(), std::uint16_t{128}, size);
        ASSERT_TRUE(icon) << icon.error();
        if (icon->width != size) continue;
        int differing = 0;
        for (int y = 0; y < size; ++y) {
            for (int x = 0; x < size; ++x) {
                const std::uint32_t ico = icon->argb[static_cast<std::size_t>(y * size + x)];
                const QRgb p = png.pixel(x, y);
                const bool opaque = qAlpha(p) >= 128;
                if (opaque != (ico >> 24 == 0xFF) || (opaque && (ico & 0xFFFFFF) != (p & 0xFFFFFF))) ++differing;
            }
        }
        EXPECT_EQ(differing, 0);
    }
}

}  // namespace
}  // namespace korvane::res
