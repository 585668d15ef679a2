// The media of one audio call: capture, encode and send as RTP; receive, decode and
// play; RTCP both ways, all through one rtpbin session. Built from the negotiated SDP
// only after the call is connected.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "port/base/result.h"
#include "port/media/audio_rate.h"
#include "port/media/echo_control.h"
#include "port/media/rtp_flow.h"
#include "port/media/rtp_line.h"

namespace korvane::media {

struct AudioSessionConfig {
    // The far end, the audio codec of the registry (codecs.h) and its numbers both ways.
    // Where the far end decodes in-band FEC (codec.parameters) and the codec has it, each
    // packet we send also carries a coarse copy of the one before. Whatever the far end
    // sends, a decoder that can uses the FEC it finds and conceals what is lost.
    RtpLine line = LineFor(PreferredCodec(MediaKind::Audio));
    int rtpFd = -1;   // borrowed; the session works on duplicates
    int rtcpFd = -1;
    bool send = true;      // a capture terminal is selected and the far end receives
    bool receive = true;   // a render terminal is selected and the far end sends
    bool testSource = true;  // test tone instead of the microphone
    bool testSink = true;    // silent sink instead of the speaker
    // What is done between the devices and the codec (echo_control.h); the test tone and
    // the silent sink go without.
    VoiceProcessing voice;
    int latencyMs = 40;      // jitter buffer, set for a LAN
    // Where the call's video controller sets what the encoder sends at; null: it keeps its rate.
    std::shared_ptr<AudioRate> rate;
};

// The test tone as the sessions run it, at the rate its codec samples and in buffers of
// one packet's duration, as pipeline text: for measuring the bare GStreamer work with the
// same settings.
std::string TestToneDescription(int sampleRate = 48000, int packetMs = kDefaultPacketMs);

// Called on GStreamer's threads; they must only hand the news on.
struct AudioSessionEvents {
    std::function<void()> sending;    // first RTP packet left
    std::function<void()> receiving;  // first RTP packet arrived
    std::function<void(const std::string&)> failed;
};

class AudioSession {
public:
    // Builds and starts the pipeline, or says why it cannot. Run on the media worker.
    static base::Result<std::unique_ptr<AudioSession>> Start(const AudioSessionConfig& config,
                                                             AudioSessionEvents events);
    // Stops the pipeline; once is enough, and the destructor does it too. On the media
    // worker: it waits for GStreamer's threads.
    void Stop();
    ~AudioSession();

    AudioSession(const AudioSession&) = delete;
    AudioSession& operator=(const AudioSession&) = delete;

    // Monotonic time in ns of the last RTP or RTCP packet from the far end, 0 if none;
    // readable from any thread.
    std::int64_t LastReceivedNs() const { return m_shared->flow.lastReceived.load(std::memory_order_relaxed); }
    // The same for RTP alone: whether the far end's media is flowing.
    std::int64_t LastRtpNs() const { return m_shared->flow.lastRtp.load(std::memory_order_relaxed); }

    // The loss in percent that the encoder plans its FEC for, from the far end's reports
    // (0 for codecs that do not adapt). Any thread, while the session runs.
    int ExpectedLossPercent() const;
    // What the encoder sends at now, kbit/s, for a codec whose rate can change; else 0.
    int BitrateKbps() const;

    struct Shared {
        RtpFlow flow;
    };

private:
    AudioSession();

    struct Pipeline;
    std::shared_ptr<Shared> m_shared;
    std::unique_ptr<Pipeline> m_pipeline;
};

}  // namespace korvane::media
