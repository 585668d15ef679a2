// The service's objects and how they meet. TAPI objects, addresses and calls are COM
// shells; the state they share lives in TapiCore and CallCore. SIP state belongs to
// the service thread; the shells only read atomics and post work to it.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "port/com/connection_point.h"
#include "port/media/audio_session.h"
#include "port/media/elements.h"
#include "port/media/media_worker.h"
#include "port/media/rtp_ports.h"
#include "port/media/video/video_session.h"
#include "port/telephony/com_base.h"
#include "port/telephony/destination.h"
#include "port/telephony/objects.h"
#include "port/telephony/settings.h"
#include "tapi.h"

struct sipsess;
struct sipsess_sock;
struct sip;
struct sip_lsnr;
struct sdp_session;
struct sdp_media;
struct mqueue;
struct dnsc;
struct sip_msg;

namespace korvane::telephony {

class AddressObject;
class CallObject;
class Service;

constexpr LONG kSupportedAddressTypes =
    LINEADDRESSTYPE_SDP | LINEADDRESSTYPE_EMAILNAME | LINEADDRESSTYPE_DOMAINNAME | LINEADDRESSTYPE_IPADDRESS;

struct Registration {
    LONG id;
    bool owner;
    bool monitor;
    LONG mediaTypes;
};

// What one TAPI object shares with its address and calls: its sinks, filter and
// registrations.
class TapiCore {
public:
    TapiCore();

    // Hands the event to every advised sink if the filter lets it through.
    void Deliver(TAPI_EVENT type, IDispatch* event);

    // The privilege this object gets on an incoming call of these media, if any.
    std::optional<CALL_PRIVILEGE> IncomingPrivilege(LONG mediaTypes);

    com::ConnectionPointContainer points;
    std::atomic<LONG> filter{0};

    std::mutex mutex;
    std::vector<Registration> registrations;
    LONG nextRegistration = 1;
    bool initialized = false;
    bool closed = false;
    ComPtr<AddressObject> address;  // set by Initialize, dropped by Shutdown
};

class AddressObject final
    : public ComObject<AddressObject, ITAddress, ITAddressCapabilities, ITMediaSupport, ITTerminalSupport> {
public:
    static ComPtr<AddressObject> Create(Service* service, std::weak_ptr<TapiCore> tapi);
    void* Interface(REFIID riid);

    HRESULT get_AddressName(BSTR* ppName) override;
    HRESULT CreateCall(BSTR pDestAddress, LONG lAddressType, LONG lMediaTypes, ITBasicCallControl** ppCall) override;
    HRESULT get_AddressCapability(ADDRESS_CAPABILITY cap, LONG* plCapability) override;
    HRESULT QueryMediaType(LONG lMediaType, VARIANT_BOOL* pfSupport) override;
    HRESULT CreateTerminal(BSTR pTerminalClass, LONG lMediaType, TERMINAL_DIRECTION Direction,
                           ITTerminal** ppTerminal) override;
    HRESULT GetDefaultStaticTerminal(LONG lMediaType, TERMINAL_DIRECTION Direction, ITTerminal** ppTerminal) override;

private:
    AddressObject(Service* service, std::weak_ptr<TapiCore> tapi) : m_service(service), m_tapi(std::move(tapi)) {}
    ~AddressObject() = default;
    friend class ComObject<AddressObject, ITAddress, ITAddressCapabilities, ITMediaSupport, ITTerminalSupport>;

    Service* const m_service;
    const std::weak_ptr<TapiCore> m_tapi;
};

// Where and how one media line runs, as negotiated.
struct MediaPlan {
    bool on = false;
    sockaddr_storage rtp{};
    sockaddr_storage rtcp{};
    bool send = false;
    bool receive = false;
    bool farEndSends = false;  // whatever we play: the direction agreed
    std::string codec;
    int sendPayloadType = -1;
    int receivePayloadType = -1;
    int rate = 0;

    bool operator==(const MediaPlan& other) const;
};

// A call's running media sessions, touched only on the media worker: a start stops
// whatever ran on its line before, so two sessions never share sockets or the camera.
struct MediaSlots {
    std::shared_ptr<media::AudioSession> audio;
    std::shared_ptr<media::video::VideoSession> video;
};

// One SIP call, shared by the call objects that report it to TAPI objects.
class CallCore {
public:
    // Where each stream sits in `streams`; the video pair is there only when the call
    // asked for (outgoing) or was offered (incoming) video.
    static constexpr size_t kAudioCapture = 0;
    static constexpr size_t kAudioRender = 1;
    static constexpr size_t kVideoCapture = 2;
    static constexpr size_t kVideoRender = 3;

    explicit CallCore(bool incoming) : incoming(incoming) {}
    ~CallCore();

    bool HasVideo() const { return streams.size() > kVideoRender; }

    const bool incoming;
    std::atomic<CALL_STATE> state{CS_IDLE};
    std::vector<ComPtr<Stream>> streams;  // fixed once the call is handed out
    // Set when the call ends: media still being built for it is not started.
    std::atomic<bool> mediaOver{false};

    std::atomic<bool> connectRequested{false};
    std::atomic<bool> answerRequested{false};
    std::mutex waitMutex;
    std::condition_variable waitChange;

    // Outgoing: where to.
    std::string requestUri;
    std::string route;  // empty when the Request-URI's host is an address

    // Service thread only.
    std::vector<ComPtr<CallObject>> held;  // the service's references while the dialog lives
    sipsess* sess = nullptr;
    sdp_session* sdp = nullptr;
    sdp_media* audio = nullptr;
    std::shared_ptr<media::RtpPorts> ports;  // shared with media starts still queued
    bool offerless = false;  // incoming INVITE without SDP: our 200 carries the offer
    bool negotiated = false;
    media::AudioCodec sendCodec;
    int receivePayloadType = 0;
    std::shared_ptr<media::AudioSession> media;
    // The video line, when the call has video streams; negotiated only when the far end
    // took it with VP8.
    sdp_media* video = nullptr;
    std::shared_ptr<media::RtpPorts> videoPorts;
    bool videoNegotiated = false;
    int videoSendPayloadType = 0;
    int videoReceivePayloadType = 0;
    std::shared_ptr<media::video::VideoSession> videoMedia;
    // What each line's running media were started from; a re-offer that changes it
    // restarts that line. The generation tells a superseded start, and its news, from
    // the current one; the worker reads it to skip starts that are already stale.
    MediaPlan audioPlan;
    MediaPlan videoPlan;
    std::atomic<unsigned> audioGeneration{0};
    std::atomic<unsigned> videoGeneration{0};
    const std::shared_ptr<MediaSlots> slots = std::make_shared<MediaSlots>();
    // Where each line's session is; the worker reports how each start ended.
    enum class Line { Off, Starting, Running, Failed };
    Line audioLine = Line::Off;
    Line videoLine = Line::Off;
    std::int64_t connectedAtNs = 0;
    std::int64_t mediaChangedAtNs = 0;  // the last (re)start, for the media timeout
    bool ended = false;
    void* timer = nullptr;  // struct tmr, allocated on the service thread
};

class CallObject final : public ComObject<CallObject, ITBasicCallControl, ITCallInfo, ITStreamControl> {
public:
    static ComPtr<CallObject> Create(Service* service, std::shared_ptr<CallCore> core, std::shared_ptr<TapiCore> tapi,
                                     ComPtr<AddressObject> address, CALL_PRIVILEGE privilege);
    void* Interface(REFIID riid);

    HRESULT Connect(VARIANT_BOOL fSync) override;
    HRESULT Answer() override;
    HRESULT Disconnect(DISCONNECT_CODE code) override;
    HRESULT get_Address(ITAddress** ppAddress) override;
    HRESULT get_Privilege(CALL_PRIVILEGE* pPrivilege) override;
    HRESULT get_CallState(CALL_STATE* pCallState) override;
    HRESULT EnumerateStreams(IEnumStream** ppEnumStream) override;

    const std::shared_ptr<CallCore>& Core() const { return m_core; }
    TapiCore& Tapi() const { return *m_tapi; }
    CALL_PRIVILEGE Privilege() const { return m_privilege; }
    ITCallInfo* Info() { return static_cast<ITCallInfo*>(this); }

private:
    CallObject(Service* service, std::shared_ptr<CallCore> core, std::shared_ptr<TapiCore> tapi,
               ComPtr<AddressObject> address, CALL_PRIVILEGE privilege)
        : m_service(service), m_core(std::move(core)), m_tapi(std::move(tapi)), m_address(std::move(address)),
          m_privilege(privilege) {}
    ~CallObject() = default;
    friend class ComObject<CallObject, ITBasicCallControl, ITCallInfo, ITStreamControl>;

    Service* const m_service;
    const std::shared_ptr<CallCore> m_core;
    const std::shared_ptr<TapiCore> m_tapi;
    const ComPtr<AddressObject> m_address;
    const CALL_PRIVILEGE m_privilege;
};

// The one SIP line of the process and its thread.
class Service {
public:
    // The running service, starting it on first use; null when it cannot run (or was
    // shut down).
    static Service* Acquire();
    static void ShutdownInstance();

    // Runs the task on the service thread; false when the service is stopping.
    bool Post(std::function<void()> task);

    const Settings& Config() const { return m_settings; }
    const std::string& LineUri() const { return m_lineUri; }
    const sockaddr_storage& BindAddress() const { return m_bindAddress; }
    ComPtr<Terminal> DefaultTerminal(LONG mediaType, TERMINAL_DIRECTION direction) const;

    void AddTapi(const std::shared_ptr<TapiCore>& tapi);

    // Service thread.
    void StartOutgoing(const ComPtr<CallObject>& call);
    void AnswerIncoming(const std::shared_ptr<CallCore>& core);
    void LocalDisconnect(const ComPtr<CallObject>& call, DISCONNECT_CODE code);

    // libre's handlers (service thread).
    void OnIncoming(const sip_msg* msg);
    bool OnRequest(const sip_msg* msg);
    int OnOffer(CallCore* core, struct mbuf** descp, const sip_msg* msg);
    int OnAnswer(CallCore* core, const sip_msg* msg);
    void OnEstablished(CallCore* core);
    void OnClosed(CallCore* core, int err, const sip_msg* msg);
    void OnTimer(CallCore* core);
    void OnQueue(void* data);
    void OnSipExit();
    void OnShutdownTimeout();

private:
    Service() = default;

    bool Run(std::string* error);
    void Loop();
    bool BindLine(std::string* error);
    void BeginShutdown();
    void Teardown();

    std::shared_ptr<CallCore> Find(CallCore* core);
    bool PrepareMedia(CallCore& core, bool video);
    bool Reachable(const sdp_media* line) const;
    bool Negotiate(CallCore& core);
    void NegotiateVideo(CallCore& core);
    MediaPlan AudioPlan(const CallCore& core) const;
    MediaPlan VideoPlan(const CallCore& core) const;
    void StartMedia(const std::shared_ptr<CallCore>& core);
    void StartAudio(const std::shared_ptr<CallCore>& core);
    void StartVideo(const std::shared_ptr<CallCore>& core);
    void StopAudio(CallCore& core);
    void StopVideo(CallCore& core);
    void Renegotiated(const std::shared_ptr<CallCore>& core);
    void StartFailed(const std::shared_ptr<CallCore>& core, bool video, unsigned generation);
    // Tells the service thread that a session's stream began flowing.
    std::function<void()> StreamNews(const std::shared_ptr<CallCore>& core, size_t stream, unsigned generation);
    // Queues the start of a line's session on the media worker; `keep` holds what must
    // live until the session holds it itself.
    template <class Session, class SessionConfig, class SessionEvents, class Keep>
    void PostStart(const std::shared_ptr<CallCore>& core, std::shared_ptr<media::RtpPorts> ports,
                   SessionConfig config, SessionEvents events, Keep keep);
    void StreamActive(const std::shared_ptr<CallCore>& core, size_t index, unsigned generation);
    // Reports ACTIVE or INACTIVE when whether the stream's media flows has changed.
    void FollowFlow(CallCore& core, size_t index, bool flowing);
    void Emit(CallCore& core, TAPI_EVENT type, const std::function<ComPtr<IDispatch>(CallObject&)>& make);
    void EmitState(CallCore& core, CALL_STATE state, CALL_STATE_EVENT_CAUSE cause);
    // Ends the call for TAPI and frees its SIP and media state. The SIP side must have
    // been dealt with (BYE, CANCEL or a final response) or be ended by the far end.
    void EndCall(const std::shared_ptr<CallCore>& core, CALL_STATE_EVENT_CAUSE cause);
    // Ends the session towards the far end as our side's hang-up.
    void HangUp(CallCore& core, std::uint16_t rejectCode, const char* reason);

    Settings m_settings;
    media::MediaAbilities m_abilities;  // what the installed GStreamer can carry; set before the line is up
    std::string m_lineUri;
    std::string m_contactHost;
    sockaddr_storage m_bindAddress{};
    ComPtr<Terminal> m_microphone;
    ComPtr<Terminal> m_speaker;
    ComPtr<Terminal> m_camera;  // the camera, or the test pattern standing in
    std::string m_cameraDevice;  // empty: the test pattern

    std::thread m_thread;
    media::MediaWorker* m_media = nullptr;

    std::mutex m_postMutex;
    bool m_accepting = false;
    mqueue* m_queue = nullptr;

    // Service thread only.
    ::sip* m_sip = nullptr;
    sipsess_sock* m_sock = nullptr;
    sip_lsnr* m_listener = nullptr;
    dnsc* m_dnsc = nullptr;
    std::map<CallCore*, std::shared_ptr<CallCore>> m_calls;
    bool m_shuttingDown = false;
    void* m_shutdownTimer = nullptr;

    std::mutex m_tapiMutex;
    std::vector<std::weak_ptr<TapiCore>> m_tapis;
};

}  // namespace korvane::telephony
