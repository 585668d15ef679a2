// A decoded picture as the pipelines hand it to a video window: a view on memory that
// stays valid only for the call it is passed to.
#pragma once

#include <cstdint>

namespace korvane::media::video {

enum class PixelFormat {
    Bgrx,  // 4 bytes per pixel, blue first (GStreamer BGRx)
    Rgbx,  // 4 bytes per pixel, red first (GStreamer RGBx)
    Rgb,   // 3 bytes per pixel (GStreamer RGB)
};

struct VideoFrame {
    const std::uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;  // bytes from one row to the next
    PixelFormat format = PixelFormat::Bgrx;
};

// The largest picture a window accepts; anything bigger is refused, not allocated.
inline constexpr int kMaxFrameSide = 4096;

}  // namespace korvane::media::video
