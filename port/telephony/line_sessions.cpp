// Audio and video sessions behind the media line's one interface.
#include "port/telephony/line_sessions.h"

#include <memory>

#include "port/base/log.h"
#include "port/media/audio_session.h"
#include "port/media/video/video_session.h"

namespace korvane::telephony {

namespace {

class AudioLineSession final : public LineSession {
public:
    explicit AudioLineSession(std::unique_ptr<media::AudioSession> session) : m_session(std::move(session)) {}
    void Stop() override { m_session->Stop(); }
    std::int64_t LastReceivedNs() const override { return m_session->LastReceivedNs(); }
    std::int64_t LastRtpNs() const override { return m_session->LastRtpNs(); }
    bool Rendered() const override { return true; }

private:
    std::unique_ptr<media::AudioSession> m_session;
};

class VideoLineSession final : public LineSession {
public:
    explicit VideoLineSession(std::unique_ptr<media::video::VideoSession> session) : m_session(std::move(session)) {}
    void Stop() override { m_session->Stop(); }
    std::int64_t LastReceivedNs() const override { return m_session->LastReceivedNs(); }
    std::int64_t LastRtpNs() const override { return m_session->LastRtpNs(); }
    // Video counts as flowing only once a picture has been decoded.
    bool Rendered() const override { return m_session->FramesDecoded() > 0; }

private:
    std::unique_ptr<media::video::VideoSession> m_session;
};

}  // namespace

SessionStart AudioStart(const MediaPlan& plan, const ComPtr<Terminal>& source, const ComPtr<Terminal>& sink,
                        media::VoiceProcessing voice, LineNews news, std::shared_ptr<media::AudioRate> rate) {
    media::AudioSessionConfig config;
    config.line = plan.line;
    config.send = plan.send;
    config.receive = plan.receive;
    config.testSource = !source || source->Kind() == TerminalKind::Test;
    config.testSink = !sink || sink->Kind() == TerminalKind::Test;
    config.voice = voice;
    config.rate = std::move(rate);

    media::AudioSessionEvents events;
    events.sending = std::move(news.sending);
    if (plan.receive) events.receiving = std::move(news.rendering);  // what it plays
    events.failed = [](const std::string& why) { base::Log(base::Level::Warning, base::kMedia, "%s", why.c_str()); };
    return [config, events](int rtpFd, int rtcpFd) mutable -> base::Result<std::unique_ptr<LineSession>> {
        config.rtpFd = rtpFd;
        config.rtcpFd = rtcpFd;
        auto session = media::AudioSession::Start(config, events);
        if (!session) return session.failure();
        return std::make_unique<AudioLineSession>(std::move(*session));
    };
}

SessionStart VideoStart(const MediaPlan& plan, VideoTerminals terminals, LineNews news,
                        std::shared_ptr<media::AudioRate> rate) {
    namespace video = media::video;
    video::VideoSessionConfig config;
    // Lost packets are resent both ways where both ends have rtx for the codec; we ask for
    // them only from a far end that takes generic NACKs.
    config.line = plan.line;
    config.send = plan.send;
    config.receive = plan.receive;
    // The call is connected: the camera may open and the picture go out.
    config.sending = true;
    bool camera =
        terminals.source && terminals.source->Kind() == TerminalKind::Device && !terminals.cameraDevice.empty();
    config.source = camera ? video::VideoSourceKind::Camera : video::VideoSourceKind::TestPattern;
    config.cameraDevice = terminals.cameraDevice;
    config.label = terminals.label;
    config.pattern = terminals.stillPattern ? video::TestPattern::Still : video::TestPattern::Moving;
    config.encoderSpeed = terminals.fastEncoding ? video::EncoderSpeed::Fast : video::EncoderSpeed::Quality;
    config.bitrateKbps = terminals.maxBitrateKbps;
    config.audioRate = std::move(rate);

    video::VideoSessionEvents events;
    events.sending = std::move(news.sending);
    // Active once there is a picture to show: the program places the window then.
    events.firstFrame = std::move(news.rendering);
    events.failed = [](const std::string& why) { base::Log(base::Level::Warning, base::kVideo, "%s", why.c_str()); };
    // The windows are held until the session holds them itself.
    return [config, events, preview = terminals.preview, window = terminals.window](
               int rtpFd, int rtcpFd) mutable -> base::Result<std::unique_ptr<LineSession>> {
        config.rtpFd = rtpFd;
        config.rtcpFd = rtcpFd;
        config.preview = preview.get();
        config.render = window.get();
        auto session = video::VideoSession::Start(config, events);
        if (!session) return session.failure();
        return std::make_unique<VideoLineSession>(std::move(*session));
    };
}

}  // namespace korvane::telephony
