// Starting, stopping and restarting a line's session on the media worker.
#include "port/telephony/media_line.h"

#include <unistd.h>

#include "port/base/log.h"

namespace korvane::telephony {

namespace {

// Both sockets of a line, duplicated for a session that takes them over; false (and
// nothing open) if the process is out of descriptors.
bool DuplicatePorts(const media::RtpPorts& ports, int* rtpFd, int* rtcpFd) {
    *rtpFd = dup(ports.RtpFd());
    *rtcpFd = *rtpFd < 0 ? -1 : dup(ports.RtcpFd());
    if (*rtcpFd >= 0) return true;
    if (*rtpFd >= 0) close(*rtpFd);
    return false;
}

}  // namespace

MediaLine::MediaLine(ServiceLoop& loop, media::MediaWorker& worker, const char* what)
    : m_loop(loop), m_worker(worker), m_what(what) {}

base::Status MediaLine::Bind(const sockaddr_storage& address, std::uint16_t first, std::uint16_t last) {
    KORVANE_ON_SERVICE_THREAD(m_loop);
    auto ports = media::RtpPorts::Bind(address, first, last);
    if (!ports) return ports.failure();
    m_ports = std::make_shared<media::RtpPorts>(std::move(*ports));
    return {};
}

std::uint16_t MediaLine::Port() const { return m_ports ? m_ports->RtpPort() : 0; }

std::function<void()> MediaLine::Relay(std::function<void()> task) const {
    KORVANE_ON_SERVICE_THREAD(m_loop);
    return [loop = &m_loop, weak = std::weak_ptr<Shared>(m_shared), generation = m_shared->generation.load(),
            task = std::move(task)] {
        loop->Post([weak, generation, task] {
            auto shared = weak.lock();
            if (shared && !shared->closed && shared->generation.load() == generation) task();
        });
    };
}

void MediaLine::Start(const MediaPlan& plan, const std::function<SessionStart()>& make, std::function<void()> failed) {
    KORVANE_ON_SERVICE_THREAD(m_loop);
    m_plan = plan;
    m_heard.reset();
    m_shared->state = State::Off;
    if (!plan.Runs() || !m_ports || m_shared->closed) return;  // held both ways, or nothing to run it
    m_shared->state = State::Starting;
    // Whatever arrived before is not played.
    m_ports->Drain();
    const unsigned generation = m_shared->generation;
    // The sockets are duplicated only when the start runs: a burst of re-offers queues
    // starts that are stale by then and cost nothing.
    m_worker.Post([worker = &m_worker, loop = &m_loop, what = m_what, shared = m_shared, ports = m_ports,
                   generation, start = make(), failed = std::move(failed)] {
        KORVANE_CHECK_THREAD(worker->OnWorker(), "the media worker");
        // The old session goes first: its sockets, and the camera, are free for the next.
        if (auto old = std::move(shared->slot)) old->Stop();
        if (shared->closed || shared->generation.load() != generation) return;
        std::string error = "out of file descriptors";
        std::shared_ptr<LineSession> session;
        int rtpFd = -1, rtcpFd = -1;
        if (DuplicatePorts(*ports, &rtpFd, &rtcpFd)) {
            auto started = start(rtpFd, rtcpFd);
            if (started) session = std::move(*started);
            else error = started.error();
            close(rtpFd);
            close(rtcpFd);
        }
        std::weak_ptr<Shared> weak = shared;
        if (!session) {
            base::Log(base::Level::Warning, what, "%s", error.c_str());
            // Nothing runs on the line: its streams say so, and the next re-offer tries again.
            loop->Post([weak, generation, failed] {
                auto s = weak.lock();
                if (!s || s->closed || s->generation.load() != generation) return;
                s->state = State::Failed;
                if (failed) failed();
            });
            return;
        }
        shared->slot = session;
        loop->Post([weak, generation, session] {
            auto s = weak.lock();
            if (!s || s->closed || s->generation.load() != generation) return;
            s->session = session;
            s->state = State::Running;
        });
    });
}

void MediaLine::Stop() {
    KORVANE_ON_SERVICE_THREAD(m_loop);
    ++m_shared->generation;
    m_plan = {};
    m_heard.reset();
    m_shared->state = State::Off;
    // What the service thread still holds of the session is only its figures.
    m_shared->session.reset();
    // Stopping a video session closes the camera and lets the windows go.
    m_worker.Post([shared = m_shared] {
        if (auto session = std::move(shared->slot)) session->Stop();
    });
}

void MediaLine::Close() {
    m_shared->closed = true;
    Stop();
    m_ports.reset();
}

bool MediaLine::Drain() {
    KORVANE_ON_SERVICE_THREAD(m_loop);
    if (!m_ports) return false;
    if (!m_heard)
        m_heard = std::make_unique<media::FarEndFilter>(
            media::FarEnd{m_plan.line.rtp, m_plan.line.rtcp, {m_plan.line.codec.receivePayloadType}});
    // Junk at the sockets must not pass for the far end.
    return m_ports->Drain([this](bool rtcp, const sockaddr_storage& from, const std::uint8_t* data, std::size_t size) {
        return rtcp ? m_heard->Rtcp(from, data, size) : m_heard->Rtp(from, data, size);
    });
}

}  // namespace korvane::telephony
