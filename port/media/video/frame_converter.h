// I420 to the 32-bit BGRx form a window paints, scaled to the size it paints, in one pass:
// no full-size RGB picture is made, and the window draws the result unscaled.
#pragma once

#include <cstdint>
#include <vector>

#include "port/media/video/video_frame.h"

namespace korvane::media::video {

class FrameConverter {
public:
    // Without shortcuts, every size takes the general path: for checking the shortcuts.
    explicit FrameConverter(bool shortcuts = true) : m_shortcuts(shortcuts) {}

    // Bilinear luma, chroma from the nearest sample, BT.601 video range (what the video codecs carry).
    // `frame` must be I420 as PushFrame accepts it; out holds height rows of stride bytes.
    // The sizes windows mostly paint, the frame's own and exactly half of it, take a
    // shortcut with the same result.
    void Convert(const VideoFrame& frame, std::uint8_t* out, int width, int height, int stride);

private:
    void SameSize(const VideoFrame& frame, std::uint8_t* out, int stride);
    void Half(const VideoFrame& frame, std::uint8_t* out, int width, int height, int stride);
    void Scaled(const VideoFrame& frame, std::uint8_t* out, int width, int height, int stride);
    const bool m_shortcuts;

    struct Tap {
        int first;   // source column or row
        int next;    // the one after it, or itself where its weight is 0
        int weight;  // of the next one, of 256
        int chroma;  // chroma column or row
    };
    static void Taps(std::vector<Tap>& taps, int from, int to);

    int m_fromWidth = 0, m_fromHeight = 0, m_toWidth = 0, m_toHeight = 0;
    std::vector<Tap> m_columns, m_rows;
    // One row at a time: luma and chroma under each output pixel, the mixed source rows.
    std::vector<std::uint8_t> m_luma, m_u, m_v;
    std::vector<std::uint16_t> m_blend;
};

}  // namespace korvane::media::video
