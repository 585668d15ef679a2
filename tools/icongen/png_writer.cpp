/*
 * Copies artwork pixels into a 32-bit QImage and lets Qt save it, reporting a failed save through
 * the return value and a wrong pixel count through an exception.
 */
#include "png_writer.h"

#include <QImage>
#include <QString>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace korvane::tools {

bool WritePng(const std::vector<ArtworkPixel>& pixels, int size, const std::string& path) {
    if (size < 1 || pixels.size() != static_cast<std::size_t>(size) * static_cast<std::size_t>(size)) {
        throw std::invalid_argument("icon size");
    }
    auto channel = [](float v) { return static_cast<int>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); };
    QImage image(size, size, QImage::Format_ARGB32);
    for (int y = 0; y < size; ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < size; ++x) {
            const ArtworkPixel& p = pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(size) +
                                           static_cast<std::size_t>(x)];
            // This format holds straight alpha, so the colour is stored without scaling by
            // coverage; a coverage of 0.5 becomes alpha 128.
            row[x] = qRgba(channel(p.color.r), channel(p.color.g), channel(p.color.b), channel(p.coverage));
        }
    }
    return image.save(QString::fromStdString(path), "PNG");
}

}  // namespace korvane::tools
