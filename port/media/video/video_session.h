// The video of one call: capture (camera or test pattern), preview, encode and RTP send;
// RTP receive, jitter buffer, decode and render; RTCP both ways with keyframe requests
// (PLI/FIR). One rtpbin session carries both directions of the one video stream, as the
// SDP's one video line does, in the codec it agreed on. Built from the negotiated SDP.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "port/base/result.h"
#include "port/media/audio_rate.h"
#include "port/media/codecs.h"
#include "port/media/rate_controller.h"
#include "port/media/rtp_line.h"

namespace korvane::media::video {

class VideoWindowTerminal;

enum class VideoSourceKind {
    TestPattern,  // a pattern with the label on it
    Camera,       // v4l2src on cameraDevice
};

enum class TestPattern {
    Moving,  // scrolls, so a frozen picture shows, and carries its capture time (frame_stamp.h)
    Still,   // one picture sent again and again: what a still fake source costs
};

// How hard the encoder works on each frame.
enum class EncoderSpeed {
    Quality,  // the codec's speed for calls
    Fast,     // its fastest real-time speed (EncoderSettings::fastest)
};

struct VideoSessionConfig {
    // The far end, the video codec of the registry (codecs.h) and its numbers both ways.
    // Retransmission of lost packets (generic NACK, RTX as RFC 4588), as negotiated; -1
    // where the SDP has none, and a session without them works as a plain one. The codec's
    // sendRtxPayloadType: the far end's rtx type for what we send; we resend what its NACKs
    // ask for with it. receiveRtxPayloadType: ours, when the far end's SDP has rtx too; its
    // resent packets come with it. feedback.nack: the far end takes generic NACKs for what
    // it sends, and the jitter buffer asks for lost packets in time for a LAN round trip
    // (with receiveRtxPayloadType only).
    RtpLine line = LineFor(PreferredCodec(MediaKind::Video));
    int rtpFd = -1;  // borrowed bound sockets (RTP, RTCP); the session works on duplicates
    int rtcpFd = -1;

    bool send = true;     // a capture terminal is selected and the far end receives
    bool receive = true;  // a render terminal is selected and the far end sends
    // The valve before the encoder: nothing is encoded or sent while false. The preview
    // runs either way.
    bool sending = false;

    VideoSourceKind source = VideoSourceKind::TestPattern;
    std::string cameraDevice;  // e.g. /dev/video0, for VideoSourceKind::Camera
    std::string label;         // drawn on the test pattern, e.g. the line's URI
    TestPattern pattern = TestPattern::Moving;
    EncoderSpeed encoderSpeed = EncoderSpeed::Quality;

    int width = 352;  // CIF at 30 frames a second
    int height = 288;
    int framesPerSecond = 30;
    // The ceiling: what the encoder starts at and never passes, nor the far end's limit
    // (line.maxBitrateKbps). Below it the rate follows the far end's RTCP.
    int bitrateKbps = 800;
    // The call's audio encoder, whose rate the video's controller sets too; null: audio
    // keeps its rate (its share is counted as the registry's Opus).
    std::shared_ptr<AudioRate> audioRate;
    // A keyframe at least this often (frames), besides the first one and those the far end
    // asks for; 0 only when asked.
    int keyframeInterval = 300;
    int latencyMs = 30;  // jitter buffer, set for a LAN (at least 100 when it asks for lost packets)

    // Borrowed; the session holds a reference to each until it ends. Null: frames are dropped.
    VideoWindowTerminal* preview = nullptr;  // local capture
    VideoWindowTerminal* render = nullptr;   // decoded far-end video
};

// Called on GStreamer's threads; they must only hand the news on.
struct VideoSessionEvents {
    std::function<void()> sending;     // first RTP packet left
    std::function<void()> receiving;   // first RTP packet arrived
    std::function<void()> firstFrame;  // first far-end frame decoded and handed to the render window
    std::function<void(const std::string&)> failed;
};

class VideoSession {
public:
    // Builds and starts the pipeline, or says why it cannot. Runs on the media worker:
    // it changes pipeline states, which wait for GStreamer's threads.
    static base::Result<std::unique_ptr<VideoSession>> Start(const VideoSessionConfig& config,
                                                             VideoSessionEvents events);
    // Stops the pipeline, which closes the camera, and releases the terminals; once is
    // enough, and the destructor does it too. On the media worker.
    void Stop();
    ~VideoSession();

    VideoSession(const VideoSession&) = delete;
    VideoSession& operator=(const VideoSession&) = delete;

    // Opens or closes the valve before the encoder; opening asks for a keyframe. Any
    // thread, never blocks. No effect on a session without a send branch.
    void SetSending(bool sending);
    bool Sending() const;

    // Monotonic time (steady clock) in ns of the last RTP or RTCP packet from the far end,
    // 0 if none; any thread.
    std::int64_t LastReceivedNs() const;
    // The same for RTP alone: whether the far end's video is flowing.
    std::int64_t LastRtpNs() const;
    // Far-end frames decoded so far.
    std::uint64_t FramesDecoded() const;

    // Retransmitted packets: those we resent for the far end's NACKs, and those of the far
    // end's that arrived. Any thread.
    struct Retransmissions {
        std::uint64_t sent = 0;
        std::uint64_t received = 0;
    };
    Retransmissions RetransmittedPackets() const;

    // What the rate controller last set: the encoder's bit rate (as the encoder has it), the
    // frame rate it is given and the audio's rate. The ceiling on a session that sends
    // nothing. Any thread.
    RateTargets Rate() const;

    struct Shared;

private:
    VideoSession();

    struct Pipeline;
    std::shared_ptr<Shared> m_shared;
    std::unique_ptr<Pipeline> m_pipeline;
};

// The test source and the encoder of a session with this configuration, as pipeline
// text (source without its label): for measuring the bare GStreamer work on the same
// content with the same settings.
std::string TestSourceDescription(const VideoSessionConfig& config);
std::string EncoderDescription(const VideoSessionConfig& config);

// A jitter buffer that asks for lost packets holds video this long at most, and the RTP
// session's bandwidth (bits a second), from which rtpbin derives how often it reports.
inline constexpr int kRetransmissionLatencyMs = 100;
// The regular interval of a video session's RTCP at least, where its bandwidth allows.
inline constexpr int kReportIntervalMs = 500;
// The least the rate controller sends video at, unless the ceiling is lower still.
inline constexpr int kVideoFloorKbps = 64;
double ReportingBandwidth(const VideoSessionConfig& config);

// The most a session sends at: its own ceiling, or the far end's where lower.
int CeilingKbps(const VideoSessionConfig& config);

// The device path of a camera GStreamer can open, if the machine has one. Runs on the
// media worker (it asks GStreamer's device monitor; GStreamer must be initialised).
std::optional<std::string> ProbeCamera();

}  // namespace korvane::media::video
