// One m-line of a call: its sockets, its plan, and its session on the media worker.
// A start stops whatever ran on the line before, so two sessions never share sockets
// or the camera; a start or its news that a later Start or Stop superseded is dropped.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "port/base/result.h"
#include "port/media/far_end_filter.h"
#include "port/media/media_worker.h"
#include "port/media/rtp_ports.h"
#include "port/telephony/media_plan.h"
#include "port/telephony/service_loop.h"

namespace korvane::telephony {

// What the service reads of a running session, whatever its media.
class LineSession {
public:
    virtual ~LineSession() = default;
    // Media worker: it waits for GStreamer's threads.
    virtual void Stop() = 0;
    // Any thread. Monotonic ns of the last RTP or RTCP from the far end, 0 if none.
    virtual std::int64_t LastReceivedNs() const = 0;
    virtual std::int64_t LastRtpNs() const = 0;
    // Whether what arrives reaches the sink: audio plays it, video once a picture decoded.
    virtual bool Rendered() const = 0;
};

// Starts a session on the line's sockets (borrowed; the session works on duplicates),
// or says why it cannot. Media worker.
using SessionStart = std::function<base::Result<std::unique_ptr<LineSession>>(int rtpFd, int rtcpFd)>;

class MediaLine {
public:
    enum class State { Off, Starting, Running, Failed };

    // `what` speaks for the line in its log lines: base::kMedia or base::kVideo.
    MediaLine(ServiceLoop& loop, media::MediaWorker& worker, const char* what);
    MediaLine(const MediaLine&) = delete;
    MediaLine& operator=(const MediaLine&) = delete;
    // A line that was ever started is closed first, on the service thread.
    ~MediaLine() = default;

    // Everything below: service thread.

    // Reserves the line's RTP and RTCP ports on the address.
    // RTP on an even port in [first, last], RTCP on the next one.
    base::Status Bind(const sockaddr_storage& address, std::uint16_t first, std::uint16_t last);
    bool Bound() const { return m_ports != nullptr; }
    std::uint16_t Port() const;

    const MediaPlan& Plan() const { return m_plan; }
    State Now() const { return m_shared->state; }
    // The running session, for its figures.
    const LineSession* Session() const { return m_shared->session.get(); }

    // Wraps news from a session's threads: `task` runs on the service thread unless the
    // start it came from has been superseded by then.
    std::function<void()> Relay(std::function<void()> task) const;

    // Records the plan; when it has a session to run, drops what arrived meanwhile and
    // queues the start that `make` gives. `failed` runs if the start fails.
    void Start(const MediaPlan& plan, const std::function<SessionStart()>& make, std::function<void()> failed);
    // Stops the session on the worker, in order with the starts.
    void Stop();
    // Stops for good: no later start runs, and the sockets go with the last one queued.
    void Close();

    // Discards what waits on the sockets; whether any of it was the far end's.
    bool Drain();

private:
    struct Shared {
        std::atomic<unsigned> generation{0};  // read by the worker to skip stale starts
        std::atomic<bool> closed{false};
        std::shared_ptr<LineSession> slot;  // media worker only
        // Service thread only.
        State state = State::Off;
        std::shared_ptr<LineSession> session;
    };

    ServiceLoop& m_loop;
    media::MediaWorker& m_worker;
    const char* const m_what;
    const std::shared_ptr<Shared> m_shared = std::make_shared<Shared>();
    std::shared_ptr<media::RtpPorts> m_ports;  // shared with starts still queued
    MediaPlan m_plan;
    std::unique_ptr<media::FarEndFilter> m_heard;  // for Drain, made from the plan when first needed
};

}  // namespace korvane::telephony
