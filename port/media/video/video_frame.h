// A decoded picture as the pipelines hand it to a video window: a view on memory that
// stays valid for the call it is passed to, and for as long as `owner` is held when
// there is one.
#pragma once

#include <cstdint>
#include <memory>

namespace korvane::media::video {

enum class PixelFormat {
    Bgrx,  // 4 bytes per pixel, blue first (GStreamer BGRx)
    Rgbx,  // 4 bytes per pixel, red first (GStreamer RGBx)
    Rgb,   // 3 bytes per pixel (GStreamer RGB)
    I420,  // 8-bit luma, then half-size U and V planes (what the video decoders give)
};

struct VideoFrame {
    const std::uint8_t* data = nullptr;  // the pixels; I420: the luma plane
    int width = 0;
    int height = 0;
    int stride = 0;  // bytes from one row to the next
    PixelFormat format = PixelFormat::Bgrx;
    // I420 only: the chroma planes, (width + 1) / 2 by (height + 1) / 2.
    const std::uint8_t* u = nullptr;
    const std::uint8_t* v = nullptr;
    int chromaStride = 0;
    // Keeps the memory valid while held: a window keeps it instead of copying the pixels.
    std::shared_ptr<const void> owner = nullptr;
};

// The largest picture a window accepts; anything bigger is refused, not allocated.
inline constexpr int kMaxFrameSide = 4096;

}  // namespace korvane::media::video
