/*
 * Turns a millisecond clock value into a block pattern in a picture's corner and recovers it from
 * a received frame. DrawStamp and ReadStamp share one layout, high half, low half, then CheckRow
 * of both, so a change to row or bit order must be made in both. Neither keeps state.
 */
#include "port/media/video/frame_stamp.h"

#include "port/base/clock.h"

namespace korvane::media::video {

namespace {

constexpr std::uint8_t kWhite = 235;  // video-range luma
constexpr std::uint8_t kBlack = 16;

std::uint16_t CheckRow(std::uint16_t high, std::uint16_t low) { return static_cast<std::uint16_t>(~(high ^ low)); }

}  // namespace

std::uint32_t StampNowMs() {
    // The cast wraps about every 49.7 days, so stamps are best compared by unsigned 32-bit
    // subtraction.
    return static_cast<std::uint32_t>(base::MonotonicNs() / 1'000'000);
}

void DrawStamp(std::uint8_t* luma, int stride, std::uint32_t ms) {
    const std::uint16_t high = static_cast<std::uint16_t>(ms >> 16);
    const std::uint16_t low = static_cast<std::uint16_t>(ms & 0xffff);
    const std::uint16_t rows[3] = {high, low, CheckRow(high, low)};
    for (int y = 0; y < kStampHeight; ++y) {
        std::uint16_t bits = rows[y / kStampBlock];
        std::uint8_t* line = luma + static_cast<std::ptrdiff_t>(y) * stride;
        for (int x = 0; x < kStampWidth; ++x) {
            // Columns 0 to 7 give bit 15, columns 120 to 127 bit 0.
            int bit = kStampBitsPerRow - 1 - x / kStampBlock;  // most significant first
            line[x] = (bits >> bit) & 1 ? kWhite : kBlack;
        }
    }
}

std::optional<std::uint32_t> ReadStamp(const VideoFrame& frame) {
    const int bytesPerPixel = frame.format == PixelFormat::I420                                   ? 1
                              : frame.format == PixelFormat::Bgrx || frame.format == PixelFormat::Rgbx ? 4
                                                                                                      : 0;
    // Rgb ends here with 0 bytes per pixel; the stride test also refuses negative strides.
    if (bytesPerPixel == 0 || frame.data == nullptr || frame.width < kStampWidth || frame.height < kStampHeight ||
        frame.stride < frame.width * bytesPerPixel)
        return std::nullopt;
    std::uint16_t rows[3] = {};
    for (int r = 0; r < 3; ++r) {
        for (int b = 0; b < kStampBitsPerRow; ++b) {
            // The block's centre, away from the edges the encoder smears.
            int x = b * kStampBlock + kStampBlock / 2;
            int y = r * kStampBlock + kStampBlock / 2;
            const std::uint8_t* p = frame.data + static_cast<std::ptrdiff_t>(y) * frame.stride + x * bytesPerPixel;
            // Averaging three bytes makes red and blue order irrelevant and skips the padding
            // byte.
            int brightness = bytesPerPixel == 1 ? p[0] : (p[0] + p[1] + p[2]) / 3;
            rows[r] = static_cast<std::uint16_t>((rows[r] << 1) | (brightness >= 128 ? 1 : 0));
        }
    }
    // One misread bit in any row breaks the match; two in the same column cancel out.
    if (rows[2] != CheckRow(rows[0], rows[1])) return std::nullopt;
    return (static_cast<std::uint32_t>(rows[0]) << 16) | rows[1];
}

}  // namespace korvane::media::video
