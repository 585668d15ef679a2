// The SIP line: libre's loop on the service thread, calls from INVITE to BYE, SDP
// offer/answer, and media handed to the media worker.
#define HAVE_INTTYPES_H 1
#define HAVE_STDBOOL_H 1
#define HAVE_INET6 1
#include <re.h>
#undef DEBUG_MODULE

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "port/media/audio_devices.h"
#include "port/media/elements.h"
#include "port/media/video/video_session.h"
#include "port/media/video/video_window_terminal.h"
#include "port/telephony/internal.h"

namespace korvane::telephony {

namespace {

constexpr size_t kMaxCalls = 16;
constexpr std::int64_t kRtpGapNs = 2'000'000'000;  // no RTP for this long: the stream stopped
constexpr const char* kAllow = "Allow: INVITE, ACK, BYE, CANCEL, OPTIONS\r\n";

std::mutex g_instanceMutex;
Service* g_instance = nullptr;  // lives until the process ends; never a static object
bool g_stopped = false;

std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

sockaddr_storage ToStorage(const sa& address) {
    sockaddr_storage out{};
    std::memcpy(&out, &address.u.sa, address.len);
    return out;
}

// The address a default route would use, found without sending anything.
std::optional<std::string> PrimaryAddress() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in probe{};
    probe.sin_family = AF_INET;
    probe.sin_port = htons(9);
    inet_pton(AF_INET, "192.0.2.1", &probe.sin_addr);
    std::optional<std::string> result;
    if (connect(fd, reinterpret_cast<sockaddr*>(&probe), sizeof probe) == 0) {
        sockaddr_in local{};
        socklen_t len = sizeof local;
        char text[INET_ADDRSTRLEN];
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_addr.s_addr != INADDR_ANY &&
            inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr)
            result = text;
    }
    close(fd);
    return result;
}

CALL_STATE_EVENT_CAUSE CauseOfResponse(std::uint16_t code) {
    switch (code) {
        case 486:
        case 600:
            return CEC_DISCONNECT_BUSY;
        case 603:
        case 403:
            return CEC_DISCONNECT_REJECTED;
        case 408:
        case 480:
            return CEC_DISCONNECT_NOANSWER;
        case 404:
        case 410:
        case 416:
        case 484:
        case 604:
            return CEC_DISCONNECT_BADADDRESS;
        case 487:
            return CEC_DISCONNECT_CANCELLED;
        default:
            return CEC_DISCONNECT_FAILED;
    }
}

// libre's C callbacks.
void QueueHandler(int, void* data, void* arg) { static_cast<Service*>(arg)->OnQueue(data); }
void ConnHandler(const sip_msg* msg, void* arg) { static_cast<Service*>(arg)->OnIncoming(msg); }
bool RequestHandler(const sip_msg* msg, void* arg) { return static_cast<Service*>(arg)->OnRequest(msg); }
void ExitHandler(void* arg) { static_cast<Service*>(arg)->OnSipExit(); }
void ShutdownTimeout(void* arg) { static_cast<Service*>(arg)->OnShutdownTimeout(); }

struct HandlerArg {
    Service* service;
    CallCore* core;
};

int OfferHandler(mbuf** descp, const sip_msg* msg, void* arg) {
    auto* a = static_cast<HandlerArg*>(arg);
    return a->service->OnOffer(a->core, descp, msg);
}
int AnswerHandler(const sip_msg* msg, void* arg) {
    auto* a = static_cast<HandlerArg*>(arg);
    return a->service->OnAnswer(a->core, msg);
}
void ProgressHandler(const sip_msg*, void*) {}
void EstablishedHandler(const sip_msg*, void* arg) {
    auto* a = static_cast<HandlerArg*>(arg);
    a->service->OnEstablished(a->core);
}
void CloseHandler(int err, const sip_msg* msg, void* arg) {
    auto* a = static_cast<HandlerArg*>(arg);
    a->service->OnClosed(a->core, err, msg);
}
void TimerHandler(void* arg) {
    auto* a = static_cast<HandlerArg*>(arg);
    a->service->OnTimer(a->core);
}

struct CallTimer {
    tmr timer;
    HandlerArg arg;
};

// What a line of ours can do, said in the SDP: a direction, or port 0 when it can do
// nothing (the offer or answer then refuses the line).
void SetLineDirections(sdp_media* line, media::Directions can) {
    if (!can.Any()) {
        sdp_media_set_disabled(line, true);
        return;
    }
    sdp_media_set_ldir(line, can.send && can.receive ? SDP_SENDRECV : can.send ? SDP_SENDONLY : SDP_RECVONLY);
}

// The audio line's directions: both ways when some codec goes both ways, else what the
// codecs can do at all, receiving first (a line that hears the far end is the more use).
media::Directions AudioDirections(const media::MediaAbilities& abilities) {
    media::Directions any;
    for (const auto& codec : abilities.audio) {
        if (codec.directions.send && codec.directions.receive) return {true, true};
        any.send = any.send || codec.directions.send;
        any.receive = any.receive || codec.directions.receive;
    }
    if (any.receive) return {false, true};
    return any;
}

bool HasSdp(const sip_msg* msg) {
    return msg->mb != nullptr && mbuf_get_left(msg->mb) > 0 && msg_ctype_cmp(&msg->ctyp, "application", "sdp");
}

}  // namespace

CallCore::~CallCore() {
    // Service-thread state is freed by EndCall; a call that never reached the line has none.
    delete static_cast<CallTimer*>(timer);
}

// ---- life of the service ------------------------------------------------------------

Service* Service::Acquire() {
    std::lock_guard lock(g_instanceMutex);
    if (g_stopped) return nullptr;  // the process is ending
    if (g_instance != nullptr) return g_instance;
    auto* service = new Service();
    std::string error;
    if (!service->Run(&error)) {
        std::fprintf(stderr, "korvane: telephony service could not start: %s\n", error.c_str());
        delete service;
        return nullptr;
    }
    g_instance = service;
    return service;
}

void Service::ShutdownInstance() {
    Service* service;
    {
        std::lock_guard lock(g_instanceMutex);
        g_stopped = true;
        service = g_instance;
        if (service == nullptr || !service->m_thread.joinable()) return;
    }
    // From an event callback the thread cannot join itself: it only starts the end.
    if (std::this_thread::get_id() == service->m_thread.get_id()) {
        service->BeginShutdown();
        return;
    }
    if (service->Post([service] { service->BeginShutdown(); })) service->m_thread.join();
    if (service->m_media != nullptr) service->m_media->Stop();
}

bool Service::Run(std::string* error) {
    std::vector<std::string> warnings;
    m_settings = LoadSettings(&warnings);
    for (const std::string& w : warnings) std::fprintf(stderr, "korvane: telephony settings: %s\n", w.c_str());

    m_media = new media::MediaWorker();
    // What GStreamer can do here, and which terminals stand for the devices: asked once,
    // on the media worker, so that a machine that lacks an element hears of it now rather
    // than at its first call.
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
        std::fprintf(stderr, "korvane: telephony settings: no camera found; sending the test pattern\n");
    m_cameraDevice = camera.value_or("");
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

    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
    bool ok = false;
    m_thread = std::thread([&, this] {
        ok = false;
        std::string err;
        bool up = false;
        if (libre_init() == 0) {
            if (mqueue_alloc(&m_queue, QueueHandler, this) == 0 && BindLine(&err)) up = true;
            if (!up && err.empty()) err = "libre could not start";
        } else {
            err = "libre could not start";
        }
        {
            // Notified under the lock: the starter's m and cv go once it sees ready.
            std::lock_guard lock(m);
            ok = up;
            if (up) {
                std::lock_guard postLock(m_postMutex);
                m_accepting = true;
            }
            *error = err;
            ready = true;
            cv.notify_one();
        }
        if (up) {
            std::fprintf(stderr, "korvane: telephony line %s\n", m_lineUri.c_str());
            re_main(nullptr);
        }
        Teardown();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return ready; });
    bool started = ok;
    lock.unlock();
    if (!started) {
        m_thread.join();
        m_media->Stop();
        delete m_media;
        m_media = nullptr;
    }
    return started;
}

bool Service::BindLine(std::string* error) {
    std::string host = m_settings.bindAddress;
    if (host.empty()) host = PrimaryAddress().value_or("127.0.0.1");
    sa laddr;
    if (sa_set_str(&laddr, host.c_str(), 0) != 0 || sa_is_any(&laddr)) {
        *error = "bind_address must be a numeric address of this host: \"" + host + "\"";
        return false;
    }
    m_contactHost = sa_af(&laddr) == AF_INET6 ? "[" + host + "]" : host;

    uint32_t count = 4;
    sa servers[4];
    char domain[64] = "";
    if (dns_srv_get(domain, sizeof domain, servers, &count) != 0 || count == 0) {
        sa_set_str(&servers[0], "127.0.0.1", 53);
        count = 1;
    }
    if (dnsc_alloc(&m_dnsc, nullptr, servers, count) != 0) {
        *error = "DNS client";
        return false;
    }
    if (sip_alloc(&m_sip, m_dnsc, 32, 32, 32, "Korvane", ExitHandler, this) != 0) {
        *error = "SIP stack";
        return false;
    }
    // UDP and TCP on one port: the configured one, or the next free.
    std::uint16_t port = m_settings.sipPort;
    bool bound = false;
    for (int attempt = 0; attempt < 50 && !bound; ++attempt) {
        std::uint16_t tryPort = port == 0 ? 0 : static_cast<std::uint16_t>(port + attempt);
        if (port != 0 && tryPort < port) break;  // wrapped
        sa_set_port(&laddr, tryPort);
        if (sip_transp_add(m_sip, SIP_TRANSP_UDP, &laddr) != 0) {
            sip_transp_flush(m_sip);
            continue;
        }
        sa actual;
        if (sip_transp_laddr(m_sip, &actual, SIP_TRANSP_UDP, nullptr) != 0) {
            sip_transp_flush(m_sip);
            continue;
        }
        sa_set_port(&laddr, sa_port(&actual));
        if (sip_transp_add(m_sip, SIP_TRANSP_TCP, &laddr) != 0) {
            sip_transp_flush(m_sip);
            continue;
        }
        bound = true;
    }
    if (!bound) {
        *error = "no free SIP port from " + std::to_string(port) + " on " + host;
        return false;
    }
    m_bindAddress = ToStorage(laddr);
    if (sipsess_listen(&m_sock, m_sip, 32, ConnHandler, this) != 0 ||
        sip_listen(&m_listener, m_sip, true, RequestHandler, this) != 0) {
        *error = "SIP listener";
        return false;
    }
    m_lineUri = "sip:" + m_settings.user + "@" + m_contactHost + ":" + std::to_string(sa_port(&laddr));
    return true;
}

void Service::BeginShutdown() {
    if (m_shuttingDown) return;
    m_shuttingDown = true;
    std::vector<std::shared_ptr<CallCore>> calls;
    for (auto& [raw, core] : m_calls) calls.push_back(core);
    for (const std::shared_ptr<CallCore>& core : calls) {
        HangUp(*core, 480, "Temporarily Unavailable");
        EndCall(core, CEC_DISCONNECT_NORMAL);
    }
    if (calls.empty()) {
        re_cancel();
        return;
    }
    // Give the BYEs and CANCELs their answers, but not for long.
    auto* timer = new tmr;
    tmr_init(timer);
    m_shutdownTimer = timer;
    tmr_start(timer, 2000, ShutdownTimeout, this);
    sip_close(m_sip, false);
}

void Service::OnSipExit() {
    if (m_shuttingDown) re_cancel();
}

void Service::OnShutdownTimeout() { re_cancel(); }

void Service::Teardown() {
    {
        std::lock_guard lock(m_postMutex);
        m_accepting = false;
    }
    for (auto& [raw, core] : m_calls) {
        core->sess = static_cast<sipsess*>(mem_deref(core->sess));
        core->sdp = static_cast<sdp_session*>(mem_deref(core->sdp));
    }
    m_calls.clear();
    if (auto* timer = static_cast<tmr*>(m_shutdownTimer)) {
        tmr_cancel(timer);
        delete timer;
        m_shutdownTimer = nullptr;
    }
    m_listener = static_cast<sip_lsnr*>(mem_deref(m_listener));
    if (m_sock != nullptr) sipsess_close_all(m_sock);
    m_sock = static_cast<sipsess_sock*>(mem_deref(m_sock));
    if (m_sip != nullptr) sip_close(m_sip, true);
    m_sip = static_cast<::sip*>(mem_deref(m_sip));
    m_dnsc = static_cast<dnsc*>(mem_deref(m_dnsc));
    // Tasks still queued are dropped with the queue; their captures leak, once, at exit.
    m_queue = static_cast<mqueue*>(mem_deref(m_queue));
    libre_close();
}

bool Service::Post(std::function<void()> task) {
    std::lock_guard lock(m_postMutex);
    if (!m_accepting || m_queue == nullptr) return false;
    auto* boxed = new std::function<void()>(std::move(task));
    if (mqueue_push(m_queue, 0, boxed) != 0) {
        delete boxed;
        return false;
    }
    return true;
}

void Service::OnQueue(void* data) {
    std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()>*>(data));
    (*task)();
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

std::shared_ptr<CallCore> Service::Find(CallCore* core) {
    auto it = m_calls.find(core);
    return it == m_calls.end() ? nullptr : it->second;
}

// ---- events ------------------------------------------------------------------------

void Service::Emit(CallCore& core, TAPI_EVENT type, const std::function<ComPtr<IDispatch>(CallObject&)>& make) {
    // A copy: a sink may call back into the call.
    std::vector<ComPtr<CallObject>> views = core.held;
    for (const ComPtr<CallObject>& view : views) {
        ComPtr<IDispatch> event = make(*view.get());
        view->Tapi().Deliver(type, event.get());
    }
}

void Service::EmitState(CallCore& core, CALL_STATE state, CALL_STATE_EVENT_CAUSE cause) {
    {
        std::lock_guard lock(core.waitMutex);
        core.state = state;
    }
    core.waitChange.notify_all();
    Emit(core, TE_CALLSTATE, [&](CallObject& view) {
        return ComPtr<IDispatch>::Adopt(CallStateEvent::Create(view.Info(), state, cause).Detach());
    });
}

// ---- SDP ---------------------------------------------------------------------------

bool Service::PrepareMedia(CallCore& core, bool video) {
    auto ports = media::RtpPorts::Bind(m_bindAddress);
    if (!ports) return false;
    core.ports = std::make_shared<media::RtpPorts>(std::move(*ports));
    sa laddr;
    sa_set_sa(&laddr, reinterpret_cast<const sockaddr*>(&m_bindAddress));
    if (sdp_session_alloc(&core.sdp, &laddr) != 0) return false;
    if (sdp_media_add(&core.audio, core.sdp, sdp_media_audio, core.ports->RtpPort(), sdp_proto_rtpavp) != 0)
        return false;
    // Preference order: Opus, then G.711 mu-law and A-law; only codecs this machine can
    // carry, and of those the ones that work both ways when there are any.
    struct AudioFormat {
        const char* pt;
        const char* name;
        std::uint32_t rate;
        std::uint8_t channels;
        const char* fmtp;
    };
    constexpr AudioFormat kAudioFormats[] = {{"111", "opus", 48000, 2, "minptime=10;useinbandfec=1"},
                                             {"0", "PCMU", 8000, 1, nullptr},
                                             {"8", "PCMA", 8000, 1, nullptr}};
    const media::Directions audio = AudioDirections(m_abilities);
    for (const AudioFormat& f : kAudioFormats) {
        const media::Directions can = m_abilities.Audio(f.name);
        if (audio.Any() && !(can.send >= audio.send && can.receive >= audio.receive)) continue;
        if (sdp_format_add(nullptr, core.audio, false, f.pt, f.name, f.rate, f.channels, nullptr, nullptr, nullptr,
                           false, f.fmtp) != 0)
            return false;
    }
    SetLineDirections(core.audio, audio);
    if (!video) return true;
    // VP8 on a line of its own. Keyframes can be asked for either way (PLI, FIR); lost
    // packets are not resent, so no generic NACK. The feedback applies to whatever
    // payload type the line ends up with; an AVPF offer is taken as it is.
    auto videoPorts = media::RtpPorts::Bind(m_bindAddress);
    if (!videoPorts) return false;
    core.videoPorts = std::make_shared<media::RtpPorts>(std::move(*videoPorts));
    if (sdp_media_add(&core.video, core.sdp, sdp_media_video, core.videoPorts->RtpPort(), sdp_proto_rtpavp) != 0 ||
        sdp_media_set_alt_protos(core.video, 2, sdp_proto_rtpavp, "RTP/AVPF") != 0 ||
        sdp_format_add(nullptr, core.video, false, "96", "VP8", 90000, 1, nullptr, nullptr, nullptr, false,
                       nullptr) != 0 ||
        sdp_media_set_lattr(core.video, false, "rtcp-fb", "* nack pli") != 0 ||
        sdp_media_set_lattr(core.video, false, "rtcp-fb", "* ccm fir") != 0)
        return false;
    SetLineDirections(core.video, m_abilities.video);
    return true;
}

// Whether our sockets can reach the far end of a line: same address family as the
// line, and one peer rather than a group (multicast is not carried).
bool Service::Reachable(const sdp_media* line) const {
    const sa* rtp = sdp_media_raddr(line);
    if (sa_is_any(rtp)) return true;  // a hold (or no c= line): nothing goes there
    sa rtcp;
    sdp_media_raddr_rtcp(line, &rtcp);
    auto unicast = [this](const sa& a) {
        if (sa_af(&a) != m_bindAddress.ss_family || sa_port(&a) == 0) return false;
        if (sa_af(&a) == AF_INET) return (ntohl(a.u.in.sin_addr.s_addr) >> 28) != 0xE;
        return a.u.in6.sin6_addr.s6_addr[0] != 0xFF;
    };
    // RTP on the highest port leaves RTCP none: refused with the rest.
    return unicast(*rtp) && unicast(rtcp);
}

bool Service::Negotiate(CallCore& core) {
    core.negotiated = false;
    if (core.audio == nullptr || sdp_media_rport(core.audio) == 0 || !Reachable(core.audio)) return false;
    // The first remote format we also have; libre matches static payload types that
    // come without an rtpmap, and gives our dynamic ones the offerer's numbers.
    const sdp_format* remote = sdp_media_rformat(core.audio, nullptr);
    if (remote == nullptr || remote->pt < 0 || remote->pt > 127) return false;
    const sdp_format* local = remote->name != nullptr
                                  ? sdp_media_format(core.audio, true, nullptr, -1, remote->name, -1, -1)
                                  : sdp_media_lformat(core.audio, remote->pt);
    const char* name = remote->name != nullptr ? remote->name : local != nullptr ? local->name : nullptr;
    if (name == nullptr || !media::IsSupportedAudioCodec(name)) return false;
    core.sendCodec = {name, remote->pt, static_cast<int>(local != nullptr ? local->srate : remote->srate)};
    core.receivePayloadType = local != nullptr ? local->pt : remote->pt;
    core.negotiated = true;
    NegotiateVideo(core);
    return true;
}

void Service::NegotiateVideo(CallCore& core) {
    // A far end that leaves the line out, refuses it (port 0) or has no VP8 keeps the
    // call; its video streams just carry nothing.
    core.videoNegotiated = false;
    if (core.video == nullptr || sdp_media_disabled(core.video) || sdp_media_rport(core.video) == 0 ||
        !Reachable(core.video))
        return;
    const sdp_format* remote = sdp_media_rformat(core.video, "VP8");
    if (remote == nullptr || remote->pt < 0 || remote->pt > 127) return;
    const sdp_format* local = sdp_media_format(core.video, true, nullptr, -1, "VP8", -1, -1);
    core.videoSendPayloadType = remote->pt;
    core.videoReceivePayloadType = local != nullptr ? local->pt : remote->pt;
    core.videoNegotiated = true;
}

int Service::OnOffer(CallCore* raw, mbuf** descp, const sip_msg* msg) {
    std::shared_ptr<CallCore> core = Find(raw);
    if (!core || core->sdp == nullptr || !HasSdp(msg)) return EPROTO;
    if (int err = sdp_decode(core->sdp, msg->mb, true); err != 0) return err;
    bool live = !core->ended && core->state.load() == CS_CONNECTED;
    if (live) {
        // A re-offer with nothing we can carry is refused and the call goes on as it was.
        const media::AudioCodec sendCodec = core->sendCodec;
        const int receivePayloadType = core->receivePayloadType;
        const bool videoNegotiated = core->videoNegotiated;
        const int videoSend = core->videoSendPayloadType, videoReceive = core->videoReceivePayloadType;
        if (!Negotiate(*core)) {
            core->sendCodec = sendCodec;
            core->receivePayloadType = receivePayloadType;
            core->negotiated = true;
            core->videoNegotiated = videoNegotiated;
            core->videoSendPayloadType = videoSend;
            core->videoReceivePayloadType = videoReceive;
            return EPROTO;
        }
    }
    if (int err = sdp_encode(descp, core->sdp, false); err != 0) return err;
    if (live) Renegotiated(core);
    return 0;
}

int Service::OnAnswer(CallCore* raw, const sip_msg* msg) {
    std::shared_ptr<CallCore> core = Find(raw);
    if (!core || core->sdp == nullptr) return 0;
    if (HasSdp(msg) && sdp_decode(core->sdp, msg->mb, false) == 0) Negotiate(*core);
    return 0;
}

// ---- outgoing ----------------------------------------------------------------------

void Service::StartOutgoing(const ComPtr<CallObject>& call) {
    std::shared_ptr<CallCore> core = call->Core();
    if (core->ended || core->state.load() != CS_IDLE) return;
    core->held.push_back(call);
    m_calls[core.get()] = core;
    if (m_shuttingDown || !PrepareMedia(*core, core->HasVideo())) {
        EndCall(core, CEC_DISCONNECT_FAILED);
        return;
    }
    mbuf* offer = nullptr;
    if (sdp_encode(&offer, core->sdp, true) != 0) {
        EndCall(core, CEC_DISCONNECT_FAILED);
        return;
    }
    auto* timer = new CallTimer{};
    timer->arg = {this, core.get()};
    tmr_init(&timer->timer);
    core->timer = timer;

    // A name is routed to the address it resolved to; the Request-URI keeps the name.
    const char* routev[1] = {core->route.c_str()};
    int err = sipsess_connect(&core->sess, m_sock, core->requestUri.c_str(), nullptr, m_lineUri.c_str(),
                              m_settings.user.c_str(), core->route.empty() ? nullptr : routev,
                              core->route.empty() ? 0 : 1, "application/sdp", offer, nullptr, nullptr, false,
                              OfferHandler, AnswerHandler, ProgressHandler, EstablishedHandler, nullptr, nullptr,
                              CloseHandler, &timer->arg, "%s", kAllow);
    mem_deref(offer);
    if (err != 0) {
        core->sess = nullptr;
        EndCall(core, CEC_DISCONNECT_BADADDRESS);
        return;
    }
    EmitState(*core, CS_INPROGRESS, CEC_NONE);
}

// ---- incoming ----------------------------------------------------------------------

bool Service::OnRequest(const sip_msg* msg) {
    if (pl_strcasecmp(&msg->met, "OPTIONS") == 0) {
        sip_treplyf(nullptr, nullptr, m_sip, msg, false, 200, "OK", "%sContent-Length: 0\r\n\r\n", kAllow);
        return true;
    }
    return false;
}

void Service::OnIncoming(const sip_msg* msg) {
    if (m_shuttingDown) {
        sip_treply(nullptr, m_sip, msg, 503, "Service Unavailable");
        return;
    }
    // Over UDP a body shorter than its Content-Length was cut off (RFC 3261 18.3); a
    // CSeq for another method is not this INVITE.
    if (msg->clen.l > 9 || (msg->clen.l > 0 && pl_u32(&msg->clen) > mbuf_get_left(msg->mb)) ||
        pl_strcasecmp(&msg->cseq.met, "INVITE") != 0) {
        sip_treply(nullptr, m_sip, msg, 400, "Bad Request");
        return;
    }
    // A flood of INVITEs must not take the line down with it.
    if (m_calls.size() >= kMaxCalls) {
        sip_treply(nullptr, m_sip, msg, 486, "Busy Here");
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
        sip_treply(nullptr, m_sip, msg, 480, "Temporarily Unavailable");
        return;
    }

    auto core = std::make_shared<CallCore>(true);
    auto fail = [&](std::uint16_t code, const char* reason) {
        core->sdp = static_cast<sdp_session*>(mem_deref(core->sdp));
        sip_treply(nullptr, m_sip, msg, code, reason);
    };
    // Video is prepared in case the offer has it (or, without an offer, for ours); a
    // line the offer lacks is left out of the answer.
    if (!PrepareMedia(*core, true)) {
        fail(500, "Server Internal Error");
        return;
    }
    if (HasSdp(msg)) {
        if (sdp_decode(core->sdp, msg->mb, true) != 0) {
            fail(400, "Bad Request");
            return;
        }
        if (!Negotiate(*core)) {
            fail(488, "Not Acceptable Here");
            return;
        }
    } else if (mbuf_get_left(msg->mb) > 0) {
        fail(415, "Unsupported Media Type");
        return;
    } else {
        core->offerless = true;
    }

    auto* timer = new CallTimer{};
    timer->arg = {this, core.get()};
    tmr_init(&timer->timer);
    core->timer = timer;
    int err = sipsess_accept(&core->sess, m_sock, msg, 180, "Ringing", m_settings.user.c_str(), "application/sdp",
                             nullptr, nullptr, nullptr, false, OfferHandler, AnswerHandler, EstablishedHandler,
                             nullptr, nullptr, CloseHandler, &timer->arg, "%s", kAllow);
    if (err != 0) {
        core->sess = nullptr;
        fail(500, "Server Internal Error");
        return;
    }
    core->streams.push_back(Stream::Create(TAPIMEDIATYPE_AUDIO, TD_CAPTURE));
    core->streams.push_back(Stream::Create(TAPIMEDIATYPE_AUDIO, TD_RENDER));
    // Video streams when the caller offers video, or when our 200 carries the offer.
    if (core->offerless || sdp_media_rport(core->video) != 0) {
        core->streams.push_back(Stream::Create(TAPIMEDIATYPE_VIDEO, TD_CAPTURE));
        core->streams.push_back(Stream::Create(TAPIMEDIATYPE_VIDEO, TD_RENDER));
    }
    for (auto& [tapi, privilege] : targets) {
        ComPtr<AddressObject> address;
        {
            std::lock_guard lock(tapi->mutex);
            address = tapi->address;
        }
        if (address) core->held.push_back(CallObject::Create(this, core, tapi, address, privilege));
    }
    if (core->held.empty()) {  // every listener shut down meanwhile
        sipsess_reject(core->sess, 480, "Temporarily Unavailable", nullptr);
        core->sess = static_cast<sipsess*>(mem_deref(core->sess));
        core->sdp = static_cast<sdp_session*>(mem_deref(core->sdp));
        return;
    }
    m_calls[core.get()] = core;
    {
        std::lock_guard lock(core->waitMutex);
        core->state = CS_OFFERING;
    }
    // Each object hears of the call before it hears of its state.
    for (const ComPtr<CallObject>& view : std::vector<ComPtr<CallObject>>(core->held)) {
        auto note = CallNotificationEvent::Create(view->Info(), view->Privilege() == CP_OWNER ? CNE_OWNER : CNE_MONITOR);
        view->Tapi().Deliver(TE_CALLNOTIFICATION, note.get());
        auto state = CallStateEvent::Create(view->Info(), CS_OFFERING, CEC_NONE);
        view->Tapi().Deliver(TE_CALLSTATE, state.get());
    }
}

void Service::AnswerIncoming(const std::shared_ptr<CallCore>& core) {
    if (core->ended || core->sess == nullptr || core->state.load() != CS_OFFERING) return;
    mbuf* desc = nullptr;
    if (sdp_encode(&desc, core->sdp, core->offerless) != 0 ||
        sipsess_answer(core->sess, 200, "OK", desc, "%s", kAllow) != 0) {
        mem_deref(desc);
        HangUp(*core, 500, "Server Internal Error");
        EndCall(core, CEC_DISCONNECT_FAILED);
        return;
    }
    mem_deref(desc);
}

// ---- ending ------------------------------------------------------------------------

void Service::LocalDisconnect(const ComPtr<CallObject>& call, DISCONNECT_CODE code) {
    std::shared_ptr<CallCore> core = call->Core();
    if (core->ended || core->state.load() == CS_DISCONNECTED) return;
    if (core->held.empty()) core->held.push_back(call);  // never connected: nobody else holds it
    if (code == DC_REJECTED)
        HangUp(*core, 603, "Decline");
    else
        HangUp(*core, 480, "Temporarily Unavailable");
    EndCall(core, code == DC_REJECTED  ? CEC_DISCONNECT_REJECTED
                  : code == DC_NOANSWER ? CEC_DISCONNECT_NOANSWER
                                        : CEC_DISCONNECT_NORMAL);
}

void Service::HangUp(CallCore& core, std::uint16_t rejectCode, const char* reason) {
    if (core.sess == nullptr) return;
    // An incoming call not yet answered gets a final response; otherwise libre sends
    // BYE (established) or CANCEL (still dialling) as the session goes.
    if (core.incoming && core.state.load() == CS_OFFERING && !core.answerRequested.load())
        sipsess_reject(core.sess, rejectCode, reason, nullptr);
    core.sess = static_cast<sipsess*>(mem_deref(core.sess));
}

void Service::EndCall(const std::shared_ptr<CallCore>& core, CALL_STATE_EVENT_CAUSE cause) {
    if (core->ended) return;
    core->ended = true;
    if (auto* timer = static_cast<CallTimer*>(core->timer)) tmr_cancel(&timer->timer);
    for (size_t i = 0; i < core->streams.size(); ++i) {
        Stream* stream = core->streams[i].get();
        if (!stream->active) continue;
        stream->active = false;
        Emit(*core, TE_CALLMEDIA, [&](CallObject& view) {
            return ComPtr<IDispatch>::Adopt(CallMediaEvent::Create(view.Info(), stream, CME_STREAM_INACTIVE).Detach());
        });
    }
    core->mediaOver = true;
    StopAudio(*core);
    StopVideo(*core);
    // A call's media frees megabytes across the arenas of GStreamer's streaming
    // threads, which glibc would otherwise keep: hand them back once it is gone.
    m_media->Post([] { malloc_trim(0); });
    EmitState(*core, CS_DISCONNECTED, cause);
    core->sess = static_cast<sipsess*>(mem_deref(core->sess));
    core->sdp = static_cast<sdp_session*>(mem_deref(core->sdp));
    core->audio = nullptr;
    core->video = nullptr;
    core->ports.reset();
    core->videoPorts.reset();
    core->held.clear();
    m_calls.erase(core.get());
}

void Service::OnClosed(CallCore* raw, int err, const sip_msg* msg) {
    std::shared_ptr<CallCore> core = Find(raw);
    if (!core) return;
    CALL_STATE state = core->state.load();
    CALL_STATE_EVENT_CAUSE cause;
    if (msg != nullptr && !msg->req && msg->scode >= 300)
        cause = CauseOfResponse(msg->scode);
    else if (state == CS_CONNECTED)
        cause = CEC_DISCONNECT_NORMAL;
    else if (core->incoming)
        cause = CEC_DISCONNECT_CANCELLED;  // the caller gave up
    else if (err == ETIMEDOUT)
        cause = CEC_DISCONNECT_NOANSWER;
    else
        cause = CEC_DISCONNECT_FAILED;
    // libre is still inside the session: free it once the handler has returned.
    sipsess* sess = std::exchange(core->sess, nullptr);
    Post([this, core, sess, cause] {
        mem_deref(sess);
        EndCall(core, cause);
    });
}

// ---- media -------------------------------------------------------------------------

void Service::OnEstablished(CallCore* raw) {
    std::shared_ptr<CallCore> core = Find(raw);
    if (!core || core->ended) return;
    if (!core->negotiated && !Negotiate(*core)) {
        // The far end answered without a codec we can carry.
        HangUp(*core, 488, "Not Acceptable Here");
        EndCall(core, CEC_DISCONNECT_FAILED);
        return;
    }
    core->connectedAtNs = NowNs();
    EmitState(*core, CS_CONNECTED, CEC_NONE);
    StartMedia(core);
    auto* timer = static_cast<CallTimer*>(core->timer);
    tmr_start(&timer->timer, 1000, TimerHandler, &timer->arg);
}

bool MediaPlan::operator==(const MediaPlan& other) const {
    return on == other.on && std::memcmp(&rtp, &other.rtp, sizeof rtp) == 0 &&
           std::memcmp(&rtcp, &other.rtcp, sizeof rtcp) == 0 && send == other.send && receive == other.receive &&
           farEndSends == other.farEndSends &&
           codec == other.codec && sendPayloadType == other.sendPayloadType &&
           receivePayloadType == other.receivePayloadType && rate == other.rate;
}

namespace {

void PlanLine(MediaPlan& plan, const sdp_media* line, bool source, bool sink) {
    plan.rtp = ToStorage(*sdp_media_raddr(line));
    sa rtcp;
    sdp_media_raddr_rtcp(line, &rtcp);
    plan.rtcp = ToStorage(rtcp);
    enum sdp_dir dir = sdp_media_dir(line);
    plan.send = source && (dir & SDP_SENDONLY) != 0;
    plan.receive = sink && (dir & SDP_RECVONLY) != 0;
    plan.farEndSends = (dir & SDP_RECVONLY) != 0;
    // The older way to hold: the far end's address set to 0.0.0.0, neither side sends
    // anything, RTCP included, so the line runs no session.
    if (sa_is_any(sdp_media_raddr(line))) {
        plan.send = false;
        plan.receive = false;
        plan.farEndSends = false;
    }
}

}  // namespace

MediaPlan Service::AudioPlan(const CallCore& core) const {
    MediaPlan plan;
    if (core.audio == nullptr || !core.negotiated) return plan;
    plan.on = true;
    PlanLine(plan, core.audio, bool(core.streams[CallCore::kAudioCapture]->MediaTerminal()),
             bool(core.streams[CallCore::kAudioRender]->MediaTerminal()));
    plan.codec = core.sendCodec.name;
    plan.sendPayloadType = core.sendCodec.payloadType;
    plan.rate = core.sendCodec.clockRate;
    plan.receivePayloadType = core.receivePayloadType;
    return plan;
}

MediaPlan Service::VideoPlan(const CallCore& core) const {
    MediaPlan plan;
    if (!core.HasVideo() || !core.videoNegotiated || !core.videoPorts || core.video == nullptr) return plan;
    PlanLine(plan, core.video, bool(core.streams[CallCore::kVideoCapture]->MediaTerminal()),
             bool(core.streams[CallCore::kVideoRender]->VideoWindow()));
    plan.on = plan.send || plan.receive;
    plan.codec = "VP8";
    plan.sendPayloadType = core.videoSendPayloadType;
    plan.receivePayloadType = core.videoReceivePayloadType;
    return plan;
}

void Service::StartMedia(const std::shared_ptr<CallCore>& core) {
    StartAudio(core);
    StartVideo(core);
}

void Service::Renegotiated(const std::shared_ptr<CallCore>& core) {
    // Hold, resume, a new address or codec: restart just the lines that changed. The
    // far end's silence while it holds the call is not taken for its disappearance.
    MediaPlan audio = AudioPlan(*core), video = VideoPlan(*core);
    if (!(audio == core->audioPlan) || core->audioLine == CallCore::Line::Failed) {
        StopAudio(*core);
        if (!audio.send) FollowFlow(*core, CallCore::kAudioCapture, false);
        if (!audio.receive) FollowFlow(*core, CallCore::kAudioRender, false);
        StartAudio(core);
    }
    if ((!(video == core->videoPlan) || core->videoLine == CallCore::Line::Failed) && core->HasVideo()) {
        StopVideo(*core);
        if (!video.send) FollowFlow(*core, CallCore::kVideoCapture, false);
        if (!video.receive) FollowFlow(*core, CallCore::kVideoRender, false);
        StartVideo(core);
    }
}

// The session is stopped on the worker, in order with the starts; what the service
// thread still holds of it is then only its figures.
void Service::StopAudio(CallCore& core) {
    ++core.audioGeneration;
    core.audioPlan = {};
    core.audioLine = CallCore::Line::Off;
    core.media.reset();
    m_media->Post([slots = core.slots] {
        if (auto session = std::move(slots->audio)) session->Stop();
    });
}

void Service::StopVideo(CallCore& core) {
    ++core.videoGeneration;
    core.videoPlan = {};
    core.videoLine = CallCore::Line::Off;
    core.videoMedia.reset();
    // Stopping it closes the camera and lets the windows go.
    m_media->Post([slots = core.slots] {
        if (auto session = std::move(slots->video)) session->Stop();
    });
}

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

std::function<void()> Service::StreamNews(const std::shared_ptr<CallCore>& core, size_t stream, unsigned generation) {
    return [this, weak = std::weak_ptr<CallCore>(core), stream, generation] {
        Post([this, weak, stream, generation] {
            if (auto c = weak.lock()) StreamActive(c, stream, generation);
        });
    };
}

template <class Session, class SessionConfig, class SessionEvents, class Keep>
void Service::PostStart(const std::shared_ptr<CallCore>& core, std::shared_ptr<media::RtpPorts> ports,
                        SessionConfig config, SessionEvents events, Keep keep) {
    // The session's type tells the line: its slot on the worker, generation and state.
    constexpr bool video = std::is_same_v<Session, media::video::VideoSession>;
    auto slotOf = [](MediaSlots& slots) -> std::shared_ptr<Session>& {
        if constexpr (video) return slots.video;
        else return slots.audio;
    };
    auto generationOf = [](CallCore& c) -> std::atomic<unsigned>& {
        return video ? c.videoGeneration : c.audioGeneration;
    };
    const unsigned generation = generationOf(*core);
    const char* what = video ? "video" : "media";
    std::weak_ptr<CallCore> weak = core;
    // The sockets are duplicated only when the start runs: a burst of re-offers queues
    // starts that are stale by then and cost nothing.
    m_media->Post([this, weak, generation, what, slotOf, generationOf, config, events, keep,
                   ports = std::move(ports), slots = core->slots]() mutable {
        (void)keep;  // held, not used, until the task is done
        // The old session goes first: its sockets, and the camera, are free for the next.
        if (auto old = std::move(slotOf(*slots))) old->Stop();
        std::shared_ptr<CallCore> c = weak.lock();
        // Ended, or superseded by a later start, before its media could start.
        if (!c || c->mediaOver.load() || generationOf(*c).load() != generation) return;
        c.reset();
        std::string error = "out of file descriptors";
        std::shared_ptr<Session> session;
        if (DuplicatePorts(*ports, &config.rtpFd, &config.rtcpFd)) {
            session = Session::Start(config, events, &error);
            close(config.rtpFd);
            close(config.rtcpFd);
        }
        if (!session) {
            std::fprintf(stderr, "korvane: %s: %s\n", what, error.c_str());
            Post([this, weak, generation] {
                if (auto c = weak.lock()) StartFailed(c, video, generation);
            });
            return;
        }
        slotOf(*slots) = session;
        Post([weak, session, generation, generationOf] {
            auto c = weak.lock();
            if (!c || c->ended || generationOf(*c).load() != generation) return;
            if constexpr (video) c->videoMedia = session;
            else c->media = session;
            (video ? c->videoLine : c->audioLine) = CallCore::Line::Running;
        });
    });
}

void Service::StartAudio(const std::shared_ptr<CallCore>& core) {
    core->mediaChangedAtNs = NowNs();
    core->audioPlan = AudioPlan(*core);
    const MediaPlan& plan = core->audioPlan;
    core->audioLine = CallCore::Line::Off;
    if (!plan.on || (!plan.send && !plan.receive)) return;  // held both ways
    core->audioLine = CallCore::Line::Starting;
    media::AudioSessionConfig config;
    config.codec = core->sendCodec;
    config.receivePayloadType = core->receivePayloadType;
    config.remoteRtp = plan.rtp;
    config.remoteRtcp = plan.rtcp;
    ComPtr<Terminal> source = core->streams[CallCore::kAudioCapture]->MediaTerminal();
    ComPtr<Terminal> sink = core->streams[CallCore::kAudioRender]->MediaTerminal();
    config.send = plan.send;
    config.receive = plan.receive;
    config.testSource = !source || source->Kind() == TerminalKind::Test;
    config.testSink = !sink || sink->Kind() == TerminalKind::Test;
    // Whatever arrived before the call was connected is not played.
    core->ports->Drain();

    const unsigned generation = core->audioGeneration;
    media::AudioSessionEvents events;
    events.sending = StreamNews(core, CallCore::kAudioCapture, generation);
    if (plan.receive) events.receiving = StreamNews(core, CallCore::kAudioRender, generation);  // what it plays
    events.failed = [](const std::string& why) { std::fprintf(stderr, "korvane: media: %s\n", why.c_str()); };
    PostStart<media::AudioSession>(core, core->ports, config, std::move(events), nullptr);
}

void Service::StartVideo(const std::shared_ptr<CallCore>& core) {
    core->mediaChangedAtNs = NowNs();
    core->videoPlan = VideoPlan(*core);
    const MediaPlan& plan = core->videoPlan;
    core->videoLine = CallCore::Line::Off;
    if (!plan.on || (!plan.send && !plan.receive)) return;
    core->videoLine = CallCore::Line::Starting;
    namespace video = media::video;
    ComPtr<Terminal> source = core->streams[CallCore::kVideoCapture]->MediaTerminal();
    ComPtr<video::VideoWindowTerminal> preview = core->streams[CallCore::kVideoCapture]->VideoWindow();
    ComPtr<video::VideoWindowTerminal> window = core->streams[CallCore::kVideoRender]->VideoWindow();

    video::VideoSessionConfig config;
    config.payloadType = core->videoSendPayloadType;
    config.receivePayloadType = core->videoReceivePayloadType;
    config.remoteRtp = plan.rtp;
    config.remoteRtcp = plan.rtcp;
    config.send = plan.send;
    config.receive = plan.receive;
    // The call is connected: the camera may open and the picture go out.
    config.sending = true;
    bool camera = source && source->Kind() == TerminalKind::Device && !m_cameraDevice.empty();
    config.source = camera ? video::VideoSourceKind::Camera : video::VideoSourceKind::TestPattern;
    config.cameraDevice = m_cameraDevice;
    config.label = m_lineUri;
    config.preview = preview.get();
    config.render = window.get();
    core->videoPorts->Drain();

    const unsigned generation = core->videoGeneration;
    video::VideoSessionEvents events;
    events.sending = StreamNews(core, CallCore::kVideoCapture, generation);
    // Active once there is a picture to show: the program places the window then.
    events.firstFrame = StreamNews(core, CallCore::kVideoRender, generation);
    events.failed = [](const std::string& why) { std::fprintf(stderr, "korvane: video: %s\n", why.c_str()); };
    PostStart<video::VideoSession>(core, core->videoPorts, config, std::move(events),
                                   std::make_pair(preview, window));
}

// Nothing runs on the line: its streams say so, and the next re-offer tries again.
void Service::StartFailed(const std::shared_ptr<CallCore>& core, bool video, unsigned generation) {
    if (core->ended || (video ? core->videoGeneration.load() : core->audioGeneration.load()) != generation) return;
    (video ? core->videoLine : core->audioLine) = CallCore::Line::Failed;
    FollowFlow(*core, video ? CallCore::kVideoCapture : CallCore::kAudioCapture, false);
    FollowFlow(*core, video ? CallCore::kVideoRender : CallCore::kAudioRender, false);
}

void Service::StreamActive(const std::shared_ptr<CallCore>& core, size_t index, unsigned generation) {
    if (core->ended || core->state.load() != CS_CONNECTED || index >= core->streams.size()) return;
    // News from a session a re-offer has since replaced.
    bool video = index == CallCore::kVideoCapture || index == CallCore::kVideoRender;
    if ((video ? core->videoGeneration.load() : core->audioGeneration.load()) != generation) return;
    Stream* stream = core->streams[index].get();
    if (stream->active) return;
    stream->active = true;
    Emit(*core, TE_CALLMEDIA, [&](CallObject& view) {
        return ComPtr<IDispatch>::Adopt(CallMediaEvent::Create(view.Info(), stream, CME_STREAM_ACTIVE).Detach());
    });
}

void Service::OnTimer(CallCore* raw) {
    std::shared_ptr<CallCore> core = Find(raw);
    if (!core || core->ended) return;
    std::int64_t now = NowNs();
    std::int64_t last = std::max(core->connectedAtNs, core->mediaChangedAtNs);
    if (core->media) last = std::max(last, core->media->LastReceivedNs());
    if (core->videoMedia) last = std::max(last, core->videoMedia->LastReceivedNs());
    // Nothing reads the sockets of a line without a session (no terminal wanted it, or
    // it failed to start): listen to them here, so a far end that sends still counts.
    auto idle = [](CallCore::Line line) { return line == CallCore::Line::Off || line == CallCore::Line::Failed; };
    if (idle(core->audioLine) && core->ports && core->ports->Drain()) last = now;
    if (idle(core->videoLine) && core->videoPorts && core->videoPorts->Drain()) last = now;
    // The far end owes us RTP, or at least RTCP for what we send it; one that holds the
    // call both ways owes nothing.
    auto owed = [](const MediaPlan& plan) { return plan.on && (plan.farEndSends || plan.send); };
    if ((owed(core->audioPlan) || owed(core->videoPlan)) &&
        now - last > std::int64_t{m_settings.mediaTimeoutSeconds} * 1'000'000'000) {
        // The far end is gone: hang up rather than hold the line.
        HangUp(*core, 480, "Temporarily Unavailable");
        EndCall(core, CEC_DISCONNECT_FAILED);
        return;
    }
    // Render streams follow the far end's RTP into what they play: inactive after a gap,
    // active again when it resumes. Video counts as flowing only once a picture has been
    // decoded. A line still starting keeps what it has.
    if (core->audioLine != CallCore::Line::Starting) {
        std::int64_t lastRtp = core->media ? core->media->LastRtpNs() : 0;
        FollowFlow(*core, CallCore::kAudioRender,
                   core->audioPlan.receive && lastRtp != 0 && now - lastRtp < kRtpGapNs);
    }
    if (core->HasVideo() && core->videoLine != CallCore::Line::Starting) {
        std::int64_t lastRtp = core->videoMedia ? core->videoMedia->LastRtpNs() : 0;
        FollowFlow(*core, CallCore::kVideoRender,
                   core->videoPlan.receive && core->videoMedia && core->videoMedia->FramesDecoded() > 0 &&
                       lastRtp != 0 && now - lastRtp < kRtpGapNs);
    }
    auto* timer = static_cast<CallTimer*>(core->timer);
    tmr_start(&timer->timer, 1000, TimerHandler, &timer->arg);
}

void Service::FollowFlow(CallCore& core, size_t index, bool flowing) {
    if (index >= core.streams.size()) return;
    Stream* stream = core.streams[index].get();
    if (stream->active == flowing) return;
    stream->active = flowing;
    CALL_MEDIA_EVENT what = flowing ? CME_STREAM_ACTIVE : CME_STREAM_INACTIVE;
    Emit(core, TE_CALLMEDIA, [&](CallObject& view) {
        return ComPtr<IDispatch>::Adopt(CallMediaEvent::Create(view.Info(), stream, what).Detach());
    });
}

}  // namespace korvane::telephony
