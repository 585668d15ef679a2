// A capture time drawn into test-pattern frames, so that the far end's window can tell
// how old a picture is when it is painted: the low 32 bits of CLOCK_MONOTONIC in
// milliseconds as black and white 8x8 blocks in the top-left corner, coarse enough to
// survive the video encoder. Two rows of 16 bits, and a third row that is the complement of their XOR,
// so a picture without a stamp is not read as one.
#pragma once

#include <cstdint>
#include <optional>

#include "port/media/video/video_frame.h"

namespace korvane::media::video {

inline constexpr int kStampBlock = 8;
inline constexpr int kStampBitsPerRow = 16;
inline constexpr int kStampWidth = kStampBlock * kStampBitsPerRow;  // 128 pixels
inline constexpr int kStampHeight = kStampBlock * 3;                // 24 pixels

// CLOCK_MONOTONIC in milliseconds, truncated to the stamp's 32 bits.
std::uint32_t StampNowMs();

// Draws the stamp into an 8-bit luma plane (I420's Y) of at least kStampWidth x kStampHeight.
void DrawStamp(std::uint8_t* luma, int stride, std::uint32_t ms);

// Reads a stamp back from a frame (I420's luma, or 4-byte BGRx or RGBx pixels, where only
// brightness counts); nothing when the picture is too small, of another format, or
// carries no valid stamp.
std::optional<std::uint32_t> ReadStamp(const VideoFrame& frame);

}  // namespace korvane::media::video
