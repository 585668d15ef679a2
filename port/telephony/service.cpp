// The service's life, its devices, and the routing of calls to TAPI objects.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "port/base/log.h"
#include "port/media/audio_devices.h"
#include "port/media/video/video_session.h"
#include "port/telephony/call_object.h"
#include "port/telephony/telephony_service.h"

namespace korvane::telephony {

namespace {

constexpr size_t kMaxCalls = 16;

std::mutex g_instanceMutex;
// Never destroyed: a service still running when the process ends is left to it, not
// torn down in a static destructor.
std::shared_ptr<Service>& g_instance = *new std::shared_ptr<Service>();
bool g_stopped = false;
// Null for the monotonic clock; a plain pointer, set before any initialiser that calls UseClock runs.
const base::Clock* g_clock = nullptr;

}  // namespace

// ---- life of the service ------------------------------------------------------------

std::shared_ptr<Service> Service::Acquire() {
    std::lock_guard lock(g_instanceMutex);
    if (g_stopped) return nullptr;  // the process is ending
    if (g_instance != nullptr) return g_instance;
    std::shared_ptr<Service> service(new Service());
    if (base::Status run = service->Run(); !run) {
        base::Log(base::Level::Error, base::kTelephony, "service could not start: %s", run.error().c_str());
        return nullptr;
    }
    g_instance = service;
    return service;
}

void Service::UseClock(const base::Clock& clock) {
    std::lock_guard lock(g_instanceMutex);
    g_clock = &clock;
}

void Service::ShutdownInstance() {
    std::shared_ptr<Service> service;
    {
        std::lock_guard lock(g_instanceMutex);
        g_stopped = true;
        service = g_instance;
        if (service == nullptr || !service->m_loop.Running()) return;
    }
    // From an event callback the thread cannot join itself: it only starts the end, and
    // the slot keeps the service, whose thread ends on its own.
    if (service->m_loop.OnLoop()) {
        service->BeginShutdown();
        return;
    }
    // The calls end and the loop stops first: their sessions hand their last work to the
    // media worker, which then runs it and joins.
    Service* raw = service.get();
    const bool joined = service->Post([raw] { raw->BeginShutdown(); });
    if (joined) service->m_loop.Join();
    service->m_media->Stop();
    // A loop that takes no more work is ending by itself: the slot keeps the service, so
    // that it is never deleted under its own thread.
    if (!joined) return;
    std::lock_guard lock(g_instanceMutex);
    g_instance.reset();
}

Service::~Service() {
    // Nothing runs on the loop or the worker any more; stopping is idempotent.
    if (m_media) m_media->Stop();
}

base::Status Service::Run() {
    std::vector<std::string> warnings;
    m_settings = LoadSettings(&warnings);
    for (const std::string& w : warnings) base::Log(base::Level::Warning, base::kTelephony, "settings: %s", w.c_str());

    m_media = std::make_unique<media::MediaWorker>();
    ProbeDevices();
    m_context.loop = &m_loop;
    m_context.worker = m_media.get();
    m_context.settings = &m_settings;
    m_context.abilities = &m_abilities;
    if (g_clock != nullptr) m_context.clock = g_clock;  // Acquire holds the mutex
    m_context.forget = [this](CallSession* call) {
        KORVANE_ON_SERVICE_THREAD(m_loop);
        m_calls.erase(call);
        m_lines.SweepSoon();
        OnCallEnded();
    };
    m_context.busyBeside = [this](const CallSession* call) {
        KORVANE_ON_SERVICE_THREAD(m_loop);
        // A call of ours still ringing out is no other call when the line calls itself: it
        // is this one's other end.
        return std::any_of(m_calls.begin(), m_calls.end(), [call](const auto& held) {
            const CALL_STATE state = held.second->State();
            return held.first != call && (state == CS_CONNECTED || (held.second->incoming && state == CS_OFFERING));
        });
    };

    base::Status started = m_loop.Start([this] { return BindLine(); }, [this] { Teardown(); });
    if (!started) {
        m_media->Stop();
        m_media.reset();
    }
    return started;
}

// What GStreamer can do here, and which terminals stand for the devices: asked once, on
// the media worker, so that a machine that lacks an element hears of it now rather than
// at its first call.
void Service::ProbeDevices() {
    media::AudioDevices devices;
    std::optional<std::string> camera;
    {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        m_media->Post([&] {
            media::MediaAbilities abilities = media::ProbeAbilities();
            bool probeAudio = m_settings.audio != AudioMode::Test && abilities.audioDevices;
            bool probeCamera = m_settings.videoSource != VideoSource::Test && abilities.camera;
            media::AudioDevices found = probeAudio ? media::ProbeAudioDevices() : media::AudioDevices{};
            std::optional<std::string> device = probeCamera ? media::video::ProbeCamera() : std::nullopt;
            std::lock_guard lock(m);
            m_abilities = std::move(abilities);
            devices = found;
            camera = std::move(device);
            done = true;
            cv.notify_one();
        });
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return done; });
    }
    if (m_settings.videoSource == VideoSource::Camera && !camera)
        base::Log(base::Level::Warning, base::kTelephony, "settings: no camera found; sending the test pattern");
    m_context.cameraDevice = camera.value_or("");
    m_camera = Terminal::Create(TAPIMEDIATYPE_VIDEO, TD_CAPTURE, camera ? TerminalKind::Device : TerminalKind::Test,
                                camera ? L"Camera" : L"Test pattern");
    // Devices that GStreamer cannot open are not offered, whatever the setting asks.
    auto useDevice = [&](bool found) {
        return m_abilities.audioDevices &&
               (m_settings.audio == AudioMode::Device || (m_settings.audio == AudioMode::Auto && found));
    };
    bool realSource = useDevice(devices.source);
    bool realSink = useDevice(devices.sink);
    m_microphone = Terminal::Create(TAPIMEDIATYPE_AUDIO, TD_CAPTURE,
                                    realSource ? TerminalKind::Device : TerminalKind::Test,
                                    realSource ? L"Microphone" : L"Test tone");
    m_speaker = Terminal::Create(TAPIMEDIATYPE_AUDIO, TD_RENDER, realSink ? TerminalKind::Device : TerminalKind::Test,
                                 realSink ? L"Speaker" : L"Silent sink");
}

base::Status Service::BindLine() {
    KORVANE_ON_SERVICE_THREAD(m_loop);
    if (base::Status bound = m_lines.Bind(m_settings.bindAddress, m_settings.sipPort, m_settings.user); !bound)
        return bound;
    StartSweep();
    if (!m_settings.account.account.empty()) return StartAccount();
    base::Log(base::Level::Info, base::kTelephony, "line %s", m_lines.Announcement().c_str());
    return {};
}

void Service::BeginShutdown() {
    KORVANE_ON_SERVICE_THREAD(m_loop);
    if (m_shuttingDown) return;
    m_shuttingDown = true;
    std::vector<std::shared_ptr<CallSession>> calls;
    for (auto& [raw, call] : m_calls) calls.push_back(call);
    for (const std::shared_ptr<CallSession>& call : calls) call->Shutdown();
    // The loop ends once the BYEs and CANCELs have their answers (the lines have closed
    // gracefully) and so has the un-REGISTER, whichever comes last: the lines can finish
    // closing while the REGISTER still waits, and a BYE challenged by the proxy needs a
    // second round after the REGISTER is done.
    m_unregistering = m_registration && m_registration->Unregister([this] {
        m_unregistering = false;
        EndWhenSettled();
    });
    m_linesClosing = !calls.empty();
    if (!m_unregistering && !m_linesClosing) {
        m_loop.Cancel();
        return;
    }
    // Give them their answers, but not for long.
    m_loop.CancelAfter(2000);
    if (m_linesClosing) m_lines.CloseGracefully();
}

void Service::OnSipClosed() {
    KORVANE_ON_SERVICE_THREAD(m_loop);
    if (!m_shuttingDown) return;
    m_linesClosing = false;
    EndWhenSettled();
}

void Service::EndWhenSettled() {
    if (!m_unregistering && !m_linesClosing) m_loop.Cancel();
}

void Service::Teardown() {
    KORVANE_ON_SERVICE_THREAD(m_loop);
    m_sweep.Cancel();
    for (auto& [raw, call] : m_calls) call->Abandon();
    m_calls.clear();
    if (m_registration) m_registration->Stop();
    m_lines.Close();
}

void Service::AddTapi(const std::shared_ptr<TapiCore>& tapi) {
    std::lock_guard lock(m_tapiMutex);
    std::erase_if(m_tapis, [](const std::weak_ptr<TapiCore>& w) { return w.expired(); });
    m_tapis.push_back(tapi);
}

ComPtr<Terminal> Service::DefaultTerminal(LONG mediaType, TERMINAL_DIRECTION direction) const {
    // Video is rendered only in video windows, which the program creates.
    if (mediaType == TAPIMEDIATYPE_VIDEO) return direction == TD_CAPTURE ? m_camera : ComPtr<Terminal>();
    if (mediaType != TAPIMEDIATYPE_AUDIO) return {};
    return direction == TD_CAPTURE ? m_microphone : m_speaker;
}

// ---- calls -------------------------------------------------------------------------

void Service::StartOutgoing(const ComPtr<CallObject>& call) {
    KORVANE_ON_SERVICE_THREAD(m_loop);
    std::shared_ptr<CallSession> session = call->Session();
    if (session->Phase() != CallPhase::Idle) return;  // disconnected before it was placed
    m_calls[session.get()] = session;
    if (m_shuttingDown) {
        session->Fail(call);
        return;
    }
    std::shared_ptr<SipLine> line = m_lines.For(session->target);
    if (!line) {
        session->Fail(call);
        return;
    }
    session->Connect(call, std::move(line));
}

void Service::OnInvite(const std::shared_ptr<SipLine>& line, const sip_msg* msg) {
    KORVANE_ON_SERVICE_THREAD(m_loop);
    if (m_shuttingDown) {
        line->Reply(msg, 503, "Service Unavailable");
        return;
    }
    if (!IsForUs(*line, msg)) {
        line->Reply(msg, 404, "Not Found");
        return;
    }
    // A flood of INVITEs must not take the line down with it. Busy, as the program's own
    // refusal of a call beside another is answered (call_causes.h): one answer for one state.
    if (m_calls.size() >= kMaxCalls) {
        line->Reply(msg, 486, "Busy Here");
        return;
    }

    std::vector<std::shared_ptr<TapiCore>> tapis;
    {
        std::lock_guard lock(m_tapiMutex);
        for (const std::weak_ptr<TapiCore>& w : m_tapis)
            if (auto t = w.lock()) tapis.push_back(t);
    }
    std::vector<std::pair<std::shared_ptr<TapiCore>, CALL_PRIVILEGE>> targets;
    bool owned = false;
    for (const std::shared_ptr<TapiCore>& t : tapis) {
        if (auto privilege = t->IncomingPrivilege(TAPIMEDIATYPE_AUDIO)) {
            targets.emplace_back(t, *privilege);
            owned = owned || *privilege == CP_OWNER;
        }
    }
    if (!owned) {
        line->Reply(msg, 480, "Temporarily Unavailable");
        return;
    }

    auto session = std::make_shared<CallSession>(m_context, true);
    if (!session->Accept(msg, line)) return;
    CallViews views;
    for (auto& [tapi, privilege] : targets) {
        ComPtr<AddressObject> address;
        {
            std::lock_guard lock(tapi->mutex);
            address = tapi->address;
        }
        if (address) views.push_back(CallObject::Create(shared_from_this(), session, tapi, address, privilege));
    }
    if (!views.empty()) m_calls[session.get()] = session;
    session->Ring(std::move(views));
}

}  // namespace korvane::telephony
