// One SIP call: its dialog from INVITE to BYE, what was negotiated, its two media lines
// and the media watch's timer. The call objects are its views for TAPI objects.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "port/base/clock.h"
#include "port/media/audio_rate.h"
#include "port/media/elements.h"
#include "port/media/media_worker.h"
#include "port/telephony/event_delivery.h"
#include "port/telephony/call_phase.h"
#include "port/telephony/libre.h"
#include "port/telephony/media_line.h"
#include "port/telephony/media_watch.h"
#include "port/telephony/objects.h"
#include "port/telephony/sdp_negotiation.h"
#include "port/telephony/service_loop.h"
#include "port/telephony/settings.h"
#include "port/telephony/sip_line.h"
#include "tapi.h"

namespace korvane::telephony {

class CallSession;
class AccountRegistration;

// What the service lends every call; it outlives them all.
struct CallContext {
    ServiceLoop* loop = nullptr;
    media::MediaWorker* worker = nullptr;
    const Settings* settings = nullptr;
    const media::MediaAbilities* abilities = nullptr;
    std::string cameraDevice;  // empty: the test pattern
    AccountRegistration* account = nullptr;  // the line's account, if it has one
    // What the ring and media timeouts read: the monotonic clock, or a test's.
    const base::Clock* clock = &base::MonotonicClock();
    // The service lets go of an ended call. Service thread.
    std::function<void(CallSession*)> forget;
    // Whether the line is busy beside this call: another one connected, or another caller
    // ringing. Service thread.
    std::function<bool(const CallSession*)> busyBeside;
};

class CallSession : public std::enable_shared_from_this<CallSession> {
public:
    // Where each stream sits in `streams`; the video pair is there only when the call
    // asked for (outgoing) or was offered (incoming) video.
    static constexpr size_t kAudioCapture = 0;
    static constexpr size_t kAudioRender = 1;
    static constexpr size_t kVideoCapture = 2;
    static constexpr size_t kVideoRender = 3;

    CallSession(const CallContext& context, bool incoming);
    ~CallSession();
    CallSession(const CallSession&) = delete;
    CallSession& operator=(const CallSession&) = delete;

    bool HasVideo() const { return streams.size() > kVideoRender; }

    // ---- Any thread.
    const bool incoming;
    CallPhase Phase() const { return m_phase.load(); }
    CALL_STATE State() const { return StateOf(m_phase.load()); }
    // The program's requests, taken on its thread before the service thread hears of
    // them: they keep a second Connect or Answer out, and an answer on its way keeps the
    // ring timeout off. Not phases: the phase moves only on the service thread.
    std::atomic<bool> connectRequested{false};
    std::atomic<bool> answerRequested{false};
    std::mutex waitMutex;  // with waitChange: a synchronous Connect waits for the outcome
    std::condition_variable waitChange;

    // ---- Fixed before the call is handed out.
    std::vector<ComPtr<Stream>> streams;
    std::string requestUri;  // outgoing: where to
    std::wstring destination;  // outgoing: as the user typed it, for the line if it fails
    std::string route;       // empty when the Request-URI's host is an address
    sockaddr_storage target{};  // outgoing: the address it is sent to
    bool throughAccount = false;  // answers the proxy's challenges with the account's credentials

    // ---- Service thread.

    // Outgoing: the INVITE with our offer on `line`, heard of by `call`.
    void Connect(const ComPtr<CallObject>& call, std::shared_ptr<SipLine> line);
    // Outgoing, when the service cannot place it: it ends at once, as failed.
    void Fail(const ComPtr<CallObject>& call);
    // Incoming: takes the INVITE's offer (or its lack) that came to `line` and rings.
    // False when the INVITE could not be taken; it has been answered with the failure then.
    bool Accept(const sip_msg* msg, std::shared_ptr<SipLine> line);
    // The ringing call's views hear of it; with none it is turned away (480).
    void Ring(CallViews views);
    void Answer();
    void Disconnect(const ComPtr<CallObject>& call, DISCONNECT_CODE code);
    // The service is ending: BYE, CANCEL or 480, whichever the state asks for.
    void Shutdown();
    // The loop is ending: frees the SIP state without a word to the far end.
    void Abandon();
    // The service's one sweep, a few times a second, at nowNs on the context's clock: the
    // ring timeout and the media watch when they are due. One timer for every call:
    // libre's timer list is a sorted list, slow to insert into once a flood of calls each
    // keeps timers in it.
    void Sweep(std::int64_t nowNs);

private:
    // libre's handlers.
    int OnOffer(mbuf** descp, const sip_msg* msg);
    int OnAnswer(const sip_msg* msg);
    void OnEstablished();
    void OnClosed(int err, const sip_msg* msg);
    static int OfferHandler(mbuf** descp, const sip_msg* msg, void* arg);
    static int AnswerHandler(const sip_msg* msg, void* arg);
    static void ProgressHandler(const sip_msg* msg, void* arg);
    static void EstablishedHandler(const sip_msg* msg, void* arg);
    static void CloseHandler(int err, const sip_msg* msg, void* arg);

    // The sweep's part.
    void OnRingTimeout();
    // Dates what each line has heard since the sweep before.
    void Listen(std::int64_t nowNs);
    // The media timeout and the render streams' flow, once a second.
    void Watch(std::int64_t nowNs);

    bool PrepareMedia(bool video);
    LocalMedia Local() const;
    void SayWhyNotEncrypted(std::string_view offer) const;
    void Invite(LocalMedia::Retry retry);
    bool RetrySecure(std::uint16_t code);
    MediaPlan PlanFor(LineKind kind) const;
    MediaLine& LineOf(LineKind kind) { return kind == LineKind::Audio ? m_audio : m_video; }
    Stream* StreamAt(size_t index) const { return index < streams.size() ? streams[index].get() : nullptr; }
    void StartLine(LineKind kind);
    // Hold, resume, a new address or codec: restarts just the lines that changed.
    void Renegotiated();
    void StreamActive(size_t index);
    void FollowFlow(size_t index, bool flowing);
    std::int64_t Now() const { return m_context.clock->NowNs(); }
    // The one way the phase moves: along the table (call_phase.h), waking a waiting
    // Connect. False for a move the table lacks, which is a bug.
    // The caller's place is named in a refused move's report (std::source_location needs a
    // clang newer than the fuzz build's).
    bool Enter(CallPhase next, const char* file = __builtin_FILE(), int line = __builtin_LINE());
    // Neither the dialog nor the program waits on the call any more.
    bool Over() const { return m_phase == CallPhase::Ending || m_phase == CallPhase::Ended; }
    // Our side's hang-up: an offered call is refused with rejectCode, libre's session goes
    // with BYE or CANCEL; then the call ends with the cause.
    void HangUp(std::uint16_t rejectCode, const char* reason, CALL_STATE_EVENT_CAUSE cause);
    // Answering: a session of libre's for the offered INVITE.
    bool AcceptInvite();
    // The caller's CANCEL came for the offered INVITE.
    void OnCancelled();
    // Ends the call for TAPI and lets go of it. The SIP side must have been dealt with
    // (BYE, CANCEL or a final response) or be ended by the far end.
    void End(CALL_STATE_EVENT_CAUSE cause);
    // What End and Abandon share: the timers' deadlines, the media, the SIP state, the
    // line and the views, all let go of.
    void Release();

    // Moved on the service thread only (Enter); read anywhere.
    std::atomic<CallPhase> m_phase{CallPhase::Idle};

    // ---- Service thread only.
    const CallContext& m_context;
    // The line of the address the call uses: Via, Contact, the SDP and the RTP sockets
    // carry it. Let go of when the call ends, so that a line whose address went away
    // can close.
    std::shared_ptr<SipLine> m_line;
    CallViews m_views;  // the service's references while the dialog lives
    libre::Handle<sipsess> m_sess;
    libre::Handle<sip_msg> m_invite;  // offered and not yet taken by m_sess: the line rings it
    SdpOrigin m_origin;
    // Incoming INVITE without SDP: our 200 carries the offer. How the call negotiates,
    // not where it stands.
    bool m_offerless = false;
    LocalMedia::Retry m_retry = LocalMedia::Retry::None;  // our best-effort offer, made again after a 488
    std::string m_offer;       // the INVITE's offer, answered with the 200; its keys zeroed at the end
    SdpOffer m_sentOffer;      // ours, as sent: its answer is read against it
    std::optional<Negotiated> m_agreed;
    MediaLine m_audio;
    MediaLine m_video;
    // The audio encoder as the video's rate controller sets it: shared by the call's sessions.
    const std::shared_ptr<media::AudioRate> m_audioRate = std::make_shared<media::AudioRate>();
    // On the context's clock.
    std::int64_t m_connectedAtNs = 0;
    std::int64_t m_mediaChangedAtNs = 0;  // the last (re)start, for the media timeout
    std::int64_t m_ringDeadlineNs = 0;    // Ringing: when it is given up
    std::int64_t m_nextWatchNs = 0;       // Established: the media watch's next run
    // What each line's session last heard, dated on the context's clock.
    struct Hearing {
        Heard received;  // RTP or RTCP
        Heard rtp;
    };
    Hearing m_heard[2];  // audio, video
};

}  // namespace korvane::telephony
