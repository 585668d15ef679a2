// H.264's rules (RFC 6184): what we offer and take of a far end's parameters, and what we
// send within the level it decodes.
#include "port/media/h264.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>

namespace korvane::media {

namespace {

// The level of kH264Fmtp: what we decode.
constexpr int kOurH264Level = 0x1f;

// The fmtp value of a key, or nothing.
std::optional<std::string_view> FmtpValue(std::string_view params, std::string_view key) {
    while (!params.empty()) {
        size_t end = params.find(';');
        std::string_view pair = params.substr(0, end);
        params.remove_prefix(end == std::string_view::npos ? params.size() : end + 1);
        while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
        while (!pair.empty() && pair.back() == ' ') pair.remove_suffix(1);
        if (pair.size() > key.size() && pair[key.size()] == '=' &&
            strncasecmp(pair.data(), key.data(), key.size()) == 0)
            return pair.substr(key.size() + 1);
    }
    return std::nullopt;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The three bytes of a profile-level-id: profile_idc, the constraint flags, level_idc.
std::optional<std::array<int, 3>> ProfileLevelId(std::string_view text) {
    if (text.size() != 6) return std::nullopt;
    std::array<int, 3> bytes{};
    for (size_t i = 0; i < 3; ++i) {
        const int high = HexDigit(text[2 * i]), low = HexDigit(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes[i] = high * 16 + low;
    }
    return bytes;
}

// Base64 NAL units separated by commas, as sprop-parameter-sets holds them; anything
// else is not handed on.
bool IsParameterSets(std::string_view text) {
    if (text.empty() || text.size() > 1024) return false;
    bool unitStarted = false;
    for (char c : text) {
        if (c == ',') {
            if (!unitStarted) return false;
            unitStarted = false;
            continue;
        }
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/' && c != '=') return false;
        unitStarted = true;
    }
    return unitStarted;
}

constexpr int kLevel1b = 9;

// The limits of an H.264 level (ITU-T H.264 table A-1): macroblocks a frame, macroblocks
// a second, and the bit rate of the baseline profile.
struct H264Level {
    int level;
    int frameMacroblocks;
    int macroblocksPerSecond;
    int kbps;
};
constexpr H264Level kH264Levels[] = {
    {kLevel1b, 99, 1485, 128}, {10, 99, 1485, 64},       {11, 396, 3000, 192},      {12, 396, 6000, 384},
    {13, 396, 11880, 768},     {20, 396, 11880, 2000},   {21, 792, 19800, 4000},    {22, 1620, 20250, 4000},
    {30, 1620, 40500, 10000},  {31, 3600, 108000, 14000}, {32, 5120, 216000, 20000}, {40, 8192, 245760, 20000},
};

// A level between the table's rows has the limits of the one below it.
const H264Level& LevelLimits(int level) {
    if (level == 0) level = kOurH264Level;  // two Korvanes, or a far end not yet known
    if (level == kLevel1b) return kH264Levels[0];
    const H264Level* found = &kH264Levels[1];
    for (const H264Level& l : kH264Levels)
        if (l.level != kLevel1b && l.level <= level) found = &l;
    return *found;
}

struct H264Send {
    int width, height, framesPerSecond, kbps;
};

// The picture, frame rate and bit rate we send within the far end's level: the picture
// halved until a frame fits and, for motion, until 15 frames a second fit too; then as
// many frames a second as the level allows.
H264Send H264Sending(const EncoderSettings& s) {
    const H264Level& limits = LevelLimits(s.farEnd.level);
    H264Send send{s.width, s.height, s.framesPerSecond, s.bitrateKbps};
    auto macroblocks = [](int w, int h) { return ((w + 15) / 16) * ((h + 15) / 16); };
    const int smooth = std::min(15, s.framesPerSecond);
    auto tooBig = [&] {
        const int frame = macroblocks(send.width, send.height);
        return frame > limits.frameMacroblocks || limits.macroblocksPerSecond / frame < smooth;
    };
    while (tooBig() && send.width > 32 && send.height > 32) {
        send.width = send.width / 2 & ~1;
        send.height = send.height / 2 & ~1;
    }
    send.framesPerSecond =
        std::max(1, std::min(send.framesPerSecond, limits.macroblocksPerSecond / macroblocks(send.width, send.height)));
    send.kbps = std::min(send.kbps, limits.kbps);
    return send;
}

}  // namespace

// What we send keeps within the far end's level. Our stream is constrained baseline,
// which decoders of the baseline, main, extended and high profiles all take, so the far
// end's profile stands in our answer (RFC 6184 asks for the same one) with the lower of
// the two levels. Only non-interleaved mode is taken: the single-NAL mode needs every
// slice within a packet, and openh264enc as GStreamer has it cannot bound a slice's size.
std::optional<FmtpAnswer> H264Answer(std::string_view farEnd) {
    const std::optional<std::string_view> mode = FmtpValue(farEnd, "packetization-mode");
    if (!mode || *mode != "1") return std::nullopt;
    // RFC 6184's default when the far end names none: baseline, level 1.
    const std::optional<std::array<int, 3>> id = ProfileLevelId(FmtpValue(farEnd, "profile-level-id").value_or("42000a"));
    if (!id) return std::nullopt;
    const auto [profile, constraints, levelIdc] = *id;
    if (profile != 0x42 && profile != 0x4d && profile != 0x58 && profile != 0x64) return std::nullopt;
    // Level 1b: level_idc 11 with constraint_set3 in the baseline, main and extended
    // profiles, level_idc 9 in the high one.
    const bool level1b = levelIdc == kLevel1b || (levelIdc == 11 && profile != 0x64 && (constraints & 0x10) != 0);
    if (levelIdc < kLevel1b || levelIdc > 62) return std::nullopt;
    FmtpAnswer answer;
    answer.parameters.level = level1b ? kLevel1b : levelIdc;
    char text[64];
    std::snprintf(text, sizeof text, "profile-level-id=%02x%02x%02x;packetization-mode=1", profile, constraints,
                  std::min(levelIdc, kOurH264Level));
    answer.fmtp = text;
    if (auto sets = FmtpValue(farEnd, "sprop-parameter-sets"); sets && IsParameterSets(*sets))
        answer.parameters.parameterSets = std::string(*sets);
    return answer;
}

std::string H264Input(const EncoderSettings& s) {
    const H264Send send = H264Sending(s);
    std::string text;
    if (send.width != s.width || send.height != s.height)
        text += "videoscale ! video/x-raw,width=" + std::to_string(send.width) +
                ",height=" + std::to_string(send.height) + " ! ";
    if (send.framesPerSecond != s.framesPerSecond)
        text += "videorate drop-only=true ! video/x-raw,framerate=" + std::to_string(send.framesPerSecond) + "/1 ! ";
    return text;
}

// openh264's medium complexity is the one for calls; low costs a little less. Scene-change
// and background detection would cost about a third more to spot what a call seldom has
// (cuts, a still background worth coding apart), and a scene change would add keyframes
// no one asked for. One thread: at CIF a second only waits.
std::string H264Encoder(const EncoderSettings& s) {
    const H264Send send = H264Sending(s);
    return "usage-type=camera rate-control=bitrate multi-thread=1 scene-change-detection=false"
           " background-detection=false complexity=" +
           std::string(s.fastest ? "low" : "medium") + " bitrate=" + std::to_string(send.kbps * 1000) +
           " gop-size=" + std::to_string(s.keyframeInterval > 0 ? s.keyframeInterval : 1000000);
}

std::vector<std::pair<std::string, std::string>> H264FarEndCaps(const CodecParameters& p) {
    if (p.parameterSets.empty()) return {};
    return {{"sprop-parameter-sets", p.parameterSets}};
}

}  // namespace korvane::media
