// One call's dialog, its negotiation and its media, on the service thread.
#include "port/telephony/call_session.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>

#include "port/base/log.h"
#include "port/telephony/call_causes.h"
#include "port/telephony/call_failure.h"
#include "port/telephony/call_object.h"
#include "port/telephony/line_sessions.h"
#include "port/telephony/media_watch.h"
#include "port/telephony/registration.h"
#include "port/telephony/sip_trace.h"

namespace korvane::telephony {

namespace {

bool HasSdp(const sip_msg* msg) {
    return msg->mb != nullptr && mbuf_get_left(msg->mb) > 0 && msg_ctype_cmp(&msg->ctyp, "application", "sdp");
}

constexpr std::int64_t kWatchPeriodNs = 1'000'000'000;

// libre is handed the session itself; each handler keeps it alive while it runs.
std::shared_ptr<CallSession> Self(void* arg) { return static_cast<CallSession*>(arg)->shared_from_this(); }

}  // namespace

CallSession::CallSession(const CallContext& context, bool incoming)
    : incoming(incoming),
      m_context(context),
      m_origin{rand_u32(), rand_u32() >> 1},
      m_audio(*context.loop, *context.worker, base::kMedia),
      m_video(*context.loop, *context.worker, base::kVideo) {}

// The far end's offer holds its keys in the clear.
CallSession::~CallSession() { explicit_bzero(m_offer.data(), m_offer.size()); }

int CallSession::OfferHandler(mbuf** descp, const sip_msg* msg, void* arg) { return Self(arg)->OnOffer(descp, msg); }
int CallSession::AnswerHandler(const sip_msg* msg, void* arg) { return Self(arg)->OnAnswer(msg); }
void CallSession::ProgressHandler(const sip_msg*, void*) {}
void CallSession::EstablishedHandler(const sip_msg*, void* arg) { Self(arg)->OnEstablished(); }
void CallSession::CloseHandler(int err, const sip_msg* msg, void* arg) { Self(arg)->OnClosed(err, msg); }

// ---- negotiation -------------------------------------------------------------------

bool CallSession::PrepareMedia(bool video) {
    const sockaddr_storage& address = m_line->Address();
    const Settings& settings = *m_context.settings;
    base::Status bound = m_audio.Bind(address, settings.rtpPortFirst, settings.rtpPortLast);
    if (bound && video) bound = m_video.Bind(address, settings.rtpPortFirst, settings.rtpPortLast);
    // The call fails with the program told only its cause: the why goes to standard error.
    if (!bound) base::Log(base::Level::Warning, base::kTelephony, "call media: %s", bound.error().c_str());
    return static_cast<bool>(bound);
}

LocalMedia CallSession::Local() const {
    LocalMedia local;
    local.address = m_line->Address();
    local.audioPort = m_audio.Port();
    local.videoPort = m_video.Port();
    local.videoMaxKbps = m_context.settings->videoMaxBitrateKbps;
    local.abilities = *m_context.abilities;
    local.encryption = m_context.settings->mediaEncryption;
    local.audioCodecs = m_context.settings->audioCodecs;
    local.videoCodecs = m_context.settings->videoCodecs;
    return local;
}

// Why an offer we must refuse (488) cannot be taken, when the reason is encryption: it
// could be carried in the clear, or it cannot be encrypted here at all.
void CallSession::SayWhyNotEncrypted(std::string_view offer) const {
    LocalMedia local = Local();
    if (local.encryption != MediaEncryption::Required) return;
    if (!local.abilities.srtp) {
        base::Log(base::Level::Warning, base::kTelephony,
                  "call refused: media_encryption is required and this machine has no SRTP elements "
                  "(srtpenc, srtpdec: gstreamer1.0-plugins-bad)");
        return;
    }
    local.encryption = MediaEncryption::BestEffort;
    local.audioPort = local.videoPort = 9;
    if (!offer.empty() && std::holds_alternative<AnsweredOffer>(AnswerOffer(local, m_origin, offer)))
        base::Log(base::Level::Warning, base::kTelephony,
                  "call refused: media_encryption is required and the far end's media cannot be encrypted");
}

int CallSession::OnOffer(mbuf** descp, const sip_msg* msg) {
    KORVANE_ON_SERVICE_THREAD(*m_context.loop);
    if (Over() || !HasSdp(msg)) return EPROTO;
    TraceSdp(SdpTrace::OfferReceived, msg->mb);
    // A re-offer with nothing we can carry is refused and the call goes on as it was.
    auto outcome = AnswerOffer(Local(), m_origin, libre::Text(msg->mb));
    auto* answered = std::get_if<AnsweredOffer>(&outcome);
    if (answered == nullptr) return std::get<Refusal>(outcome) == Refusal::NoMemory ? ENOMEM : EPROTO;
    libre::Handle<mbuf> desc = libre::ToMbuf(answered->answer);
    if (!desc) return ENOMEM;
    TraceSdp(SdpTrace::AnswerSent, desc.get());
    *descp = desc.release();
    ++m_origin.version;
    m_agreed = std::move(answered->agreed);
    if (m_phase == CallPhase::Established) Renegotiated();
    return 0;
}

int CallSession::OnAnswer(const sip_msg* msg) {
    KORVANE_ON_SERVICE_THREAD(*m_context.loop);
    if (Over() || !HasSdp(msg)) return 0;
    TraceSdp(SdpTrace::AnswerReceived, msg->mb);
    // An answer we cannot carry leaves the call without an agreement: our offer was all
    // there was, and the call is hung up once established.
    auto outcome = TakeAnswer(m_sentOffer, libre::Text(msg->mb));
    if (auto* agreed = std::get_if<Negotiated>(&outcome)) {
        m_agreed = std::move(*agreed);
    } else if (std::get<Refusal>(outcome) == Refusal::NotAcceptable) {
        m_agreed.reset();
        if (m_context.settings->mediaEncryption == MediaEncryption::Required)
            base::Log(base::Level::Warning, base::kTelephony,
                      "call media: media_encryption is required and the far end's answer is not encrypted");
    }
    return 0;
}

// ---- outgoing ----------------------------------------------------------------------

void CallSession::Connect(const ComPtr<CallObject>& call, std::shared_ptr<SipLine> line) {
    KORVANE_ON_SERVICE_THREAD(*m_context.loop);
    m_views.push_back(call);
    m_line = std::move(line);
    if (!PrepareMedia(HasVideo())) {
        End(CEC_DISCONNECT_FAILED);
        return;
    }
    Invite(LocalMedia::Retry::None);
}

void CallSession::Invite(LocalMedia::Retry retry) {
    LocalMedia local = Local();
    local.retry = retry;
    auto offer = BuildOffer(local, m_origin);
    libre::Handle<mbuf> desc;
    if (auto* built = std::get_if<SdpOffer>(&offer)) {
        desc = libre::ToMbuf(built->text);
        m_sentOffer = std::move(*built);
    } else if (std::get<Refusal>(offer) == Refusal::NotAcceptable) {
        SayWhyNotEncrypted({});
    }
    if (!desc) {
        End(CEC_DISCONNECT_FAILED);
        return;
    }
    TraceSdp(SdpTrace::OfferSent, desc.get());
    ++m_origin.version;
    // A name is routed to the address it resolved to; the Request-URI keeps the name.
    const char* routev[1] = {route.c_str()};
    const std::string& user = m_context.settings->user;
    // With an account every call is from its address of record; only calls through it
    // hand the proxy our credentials.
    AccountRegistration* account = m_context.account;
    const std::string from = account != nullptr ? account->account().aor : m_line->Uri();
    sip_auth_h* authh = throughAccount && account != nullptr ? &AccountRegistration::AuthHandler : nullptr;
    int err = sipsess_connect(m_sess.Out(), m_line->Sessions(), requestUri.c_str(), nullptr, from.c_str(),
                              user.c_str(), route.empty() ? nullptr : routev, route.empty() ? 0 : 1,
                              "application/sdp", desc.get(), authh, authh != nullptr ? account : nullptr, false,
                              OfferHandler, AnswerHandler, ProgressHandler, EstablishedHandler, nullptr, nullptr,
                              CloseHandler, this, "%s", kAllowHeader);
    if (err != 0) {
        m_sess.release();  // libre sets it only on success
        End(CEC_DISCONNECT_BADADDRESS);
        return;
    }
    if (retry == LocalMedia::Retry::None && Enter(CallPhase::Inviting)) EmitState(m_views, CS_INPROGRESS, CEC_NONE);
}

// A far end that takes only encrypted media refuses our best-effort offer (its profile
// is RTP/AVP): the call is offered again in RTP/SAVP, and then in RTP/SAVPF.
bool CallSession::RetrySecure(std::uint16_t code) {
    if (incoming || code != 488 || Over() || m_phase != CallPhase::Inviting) return false;
    if (m_sentOffer.lines.empty() || m_sentOffer.lines.front().crypto.empty() ||
        m_context.settings->mediaEncryption != MediaEncryption::BestEffort || m_retry == LocalMedia::Retry::Savpf)
        return false;
    m_retry = m_retry == LocalMedia::Retry::None ? LocalMedia::Retry::Savp : LocalMedia::Retry::Savpf;
    m_context.loop->Post([self = shared_from_this(), sess = m_sess.release()] {
        libre::Handle<sipsess> closed(sess);
        if (self->Over()) return;
        base::Log(base::Level::Info, base::kTelephony, "call offer refused (488): offering it again in %s",
                  self->m_retry == LocalMedia::Retry::Savp ? "RTP/SAVP" : "RTP/SAVPF");
        self->Invite(self->m_retry);
    });
    return true;
}

void CallSession::Fail(const ComPtr<CallObject>& call) {
    KORVANE_ON_SERVICE_THREAD(*m_context.loop);
    m_views.push_back(call);
    End(CEC_DISCONNECT_FAILED);
}

// ---- incoming ----------------------------------------------------------------------

bool CallSession::Accept(const sip_msg* msg, std::shared_ptr<SipLine> on) {
    KORVANE_ON_SERVICE_THREAD(*m_context.loop);
    m_line = std::move(on);
    SipLine& line = *m_line;
    if (HasSdp(msg)) {
        // An offered call costs no sockets: a flood of INVITEs would hold thousands. The
        // offer is checked against stand-in ports here, and answered at Answer.
        m_offer = libre::Text(msg->mb);
        TraceSdp(SdpTrace::OfferReceived, m_offer);
        LocalMedia local = Local();
        local.audioPort = local.videoPort = 9;
        auto outcome = AnswerOffer(local, m_origin, m_offer);
        if (auto* refusal = std::get_if<Refusal>(&outcome)) {
            if (*refusal == Refusal::NotAcceptable) SayWhyNotEncrypted(m_offer);
            if (*refusal == Refusal::Malformed) line.Reply(msg, 400, "Bad Request");
            else if (*refusal == Refusal::NotAcceptable) line.Reply(msg, 488, "Not Acceptable Here");
            else line.Reply(msg, 500, "Server Internal Error");
            return false;
        }
        m_agreed = std::move(std::get<AnsweredOffer>(outcome).agreed);
    } else if (mbuf_get_left(msg->mb) > 0) {
        line.Reply(msg, 415, "Unsupported Media Type");
        return false;
    } else {
        m_offerless = true;
    }

    // A call the account's server brought: its challenges to our BYE are answered.
    AccountRegistration* account = m_context.account;
    throughAccount = account != nullptr && account->FromServer(msg->src);
    // Until Answer the INVITE is the line's, without a session: a refused one then costs
    // a few hundred bytes rather than libre's transaction.
    std::weak_ptr<CallSession> weak = weak_from_this();
    const bool rung = line.Ring(msg, [weak, loop = m_context.loop] {
        loop->Post([weak] {
            if (auto self = weak.lock()) self->OnCancelled();
        });
    });
    if (!rung) {
        line.Reply(msg, 500, "Server Internal Error");
        return false;
    }
    m_invite = libre::Handle<sip_msg>(static_cast<sip_msg*>(mem_ref(const_cast<sip_msg*>(msg))));
    streams.push_back(Stream::Create(TAPIMEDIATYPE_AUDIO, TD_CAPTURE));
    streams.push_back(Stream::Create(TAPIMEDIATYPE_AUDIO, TD_RENDER));
    // Video streams when the caller offers video, or when our 200 carries the offer.
    if (m_offerless || m_agreed->video.offered) {
        streams.push_back(Stream::Create(TAPIMEDIATYPE_VIDEO, TD_CAPTURE));
        streams.push_back(Stream::Create(TAPIMEDIATYPE_VIDEO, TD_RENDER));
    }
    return true;
}

void CallSession::Ring(CallViews views) {
    KORVANE_ON_SERVICE_THREAD(*m_context.loop);
    if (views.empty()) {  // every listener shut down meanwhile
        HangUp(480, "Temporarily Unavailable", CEC_DISCONNECT_CANCELLED);
        return;
    }
    m_views = std::move(views);
    m_ringDeadlineNs = Now() + std::int64_t{m_context.settings->ringTimeoutSeconds} * 1'000'000'000;
    if (Enter(CallPhase::Ringing)) AnnounceOffering(m_views);
}

void CallSession::Sweep(std::int64_t nowNs) {
    KORVANE_ON_SERVICE_THREAD(*m_context.loop);
    if (m_phase == CallPhase::Ringing && nowNs >= m_ringDeadlineNs) {
        OnRingTimeout();
    } else if (m_phase == CallPhase::Established) {
        Listen(nowNs);
        if (nowNs >= m_nextWatchNs) Watch(nowNs);
    }
}

void CallSession::OnRingTimeout() {
    // The program's answer is on its way to this thread.
    if (answerRequested.load()) return;
    // A caller that vanished without a CANCEL must not keep the line ringing: the call
    // is refused as unanswered and ends for the program as a caller's CANCEL ends it.
    HangUp(480, "Temporarily Unavailable", CEC_DISCONNECT_CANCELLED);
}

void CallSession::Answer() {
    KORVANE_ON_SERVICE_THREAD(*m_context.loop);
    if (m_phase != CallPhase::Ringing) return;
    // The caller's CANCEL came first: the line has refused the INVITE, and the call's end
    // is on its way to this thread.
    if (!m_line->StillRinging(m_invite.get())) return;
    libre::Handle<mbuf> desc;
    // Video is prepared in case the offer has it (or, without an offer, for ours); a
    // line the offer lacks is left out of the answer.
    const bool bound = PrepareMedia(true);
    if (bound && m_offerless) {
        auto offer = BuildOffer(Local(), m_origin);
        if (auto* built = std::get_if<SdpOffer>(&offer)) {
            desc = libre::ToMbuf(built->text);
            m_sentOffer = std::move(*built);
        }
    } else if (bound) {
        auto outcome = AnswerOffer(Local(), m_origin, m_offer);
        if (auto* answered = std::get_if<AnsweredOffer>(&outcome)) {
            m_agreed = std::move(answered->agreed);
            desc = libre::ToMbuf(answered->answer);
        }
    }
    if (desc) TraceSdp(m_offerless ? SdpTrace::OfferSent : SdpTrace::AnswerSent, desc.get());
    if (!desc || !AcceptInvite() || sipsess_answer(m_sess.get(), 200, "OK", desc.get(), "%s", kAllowHeader) != 0) {
        HangUp(500, "Server Internal Error", CEC_DISCONNECT_FAILED);
        return;
    }
    ++m_origin.version;
    Enter(CallPhase::Answering);
}

bool CallSession::AcceptInvite() {
    // libre's session takes the INVITE over, its retransmissions and CANCEL with it.
    AccountRegistration* account = m_context.account;
    sip_auth_h* authh = throughAccount && account != nullptr ? &AccountRegistration::AuthHandler : nullptr;
    m_line->StopRinging(m_invite.get());
    int err = sipsess_accept(m_sess.Out(), m_line->Sessions(), m_invite.get(), 180, "Ringing",
                             m_context.settings->user.c_str(), "application/sdp", nullptr, authh,
                             authh != nullptr ? account : nullptr, false, OfferHandler, AnswerHandler,
                             EstablishedHandler, nullptr, nullptr, CloseHandler, this, "%s", kAllowHeader);
    if (err != 0) {
        m_sess.release();  // libre sets it only on success
        return false;
    }
    m_invite.reset();
    return true;
}

// ---- ending ------------------------------------------------------------------------

void CallSession::Disconnect(const ComPtr<CallObject>& call, DISCONNECT_CODE code) {
    KORVANE_ON_SERVICE_THREAD(*m_context.loop);
    if (Over()) return;
    if (m_views.empty()) m_views.push_back(call);  // never connected: nobody else holds it
    LocalHangUp hangUp = HangUpFor(code, m_context.busyBeside && m_context.busyBeside(this));
    HangUp(hangUp.rejectCode, hangUp.reason, hangUp.cause);
}

void CallSession::Shutdown() {
    KORVANE_ON_SERVICE_THREAD(*m_context.loop);
    if (Over()) return;
    HangUp(480, "Temporarily Unavailable", CEC_DISCONNECT_NORMAL);
}

void CallSession::Abandon() {
    KORVANE_ON_SERVICE_THREAD(*m_context.loop);
    if (m_phase == CallPhase::Ended) return;
    // Without a word to the program either: its TAPI objects are past their service.
    Enter(CallPhase::Ended);
    Release();
}

void CallSession::HangUp(std::uint16_t rejectCode, const char* reason, CALL_STATE_EVENT_CAUSE cause) {
    // Offered, not taken by a session yet: the line refuses it.
    if (m_invite) m_line->Reply(m_invite.get(), rejectCode, reason);
    m_invite.reset();
    // libre sends BYE (established) or CANCEL (still dialling) as the session goes.
    m_sess.reset();
    End(cause);
}

void CallSession::OnCancelled() {
    KORVANE_ON_SERVICE_THREAD(*m_context.loop);
    if (m_phase != CallPhase::Ringing) return;
    m_invite.reset();  // refused (487) by the line as the CANCEL came
    End(CEC_DISCONNECT_CANCELLED);
}

void CallSession::End(CALL_STATE_EVENT_CAUSE cause) {
    KORVANE_ON_SERVICE_THREAD(*m_context.loop);
    if (m_phase == CallPhase::Ended) return;
    for (size_t i = 0; i < streams.size(); ++i) FollowFlow(i, false);
    Enter(CallPhase::Ended);
    // The program hears of the end once the media and the SIP state have been let go.
    CallViews views = std::move(m_views);
    Release();
    EmitState(views, CS_DISCONNECTED, cause);
    m_context.forget(this);
}

void CallSession::Release() {
    m_ringDeadlineNs = m_nextWatchNs = 0;
    m_audio.Close();
    m_video.Close();
    m_sess.reset();
    if (m_invite) m_line->StopRinging(m_invite.get());
    m_invite.reset();
    m_line.reset();
    // The dialog is gone: its views would otherwise hold this session, and it them.
    m_views.clear();
}

bool CallSession::Enter(CallPhase next, const char* file, int line) {
    KORVANE_ON_SERVICE_THREAD(*m_context.loop);
    if (!CheckMove(m_phase.load(), next, file, line)) return false;
    {
        std::lock_guard lock(waitMutex);
        m_phase = next;
    }
    waitChange.notify_all();
    return true;
}

void CallSession::OnClosed(int err, const sip_msg* msg) {
    KORVANE_ON_SERVICE_THREAD(*m_context.loop);
    const bool response = msg != nullptr && !msg->req;
    std::uint16_t code = response ? msg->scode : 0;
    if (RetrySecure(code)) return;
    CALL_STATE_EVENT_CAUSE cause = CauseOfClose(code, State(), incoming, err);
    // Only a call the far end or the network ended: our own hang-up is no failure.
    if (!incoming && !Over() && State() != CS_CONNECTED) {
        std::string_view reason = response ? std::string_view(msg->reason.p, msg->reason.l) : std::string_view();
        if (auto failure = FailureOfClose(code, reason, err)) ReportFailure(destination, *failure);
    }
    if (!Over()) Enter(CallPhase::Ending);
    // libre is still inside the session: free it once the handler has returned.
    m_context.loop->Post([self = shared_from_this(), sess = m_sess.release(), cause] {
        libre::Handle<sipsess> closed(sess);
        self->End(cause);
    });
}

// ---- media -------------------------------------------------------------------------

void CallSession::OnEstablished() {
    KORVANE_ON_SERVICE_THREAD(*m_context.loop);
    if (Over()) return;
    if (!m_agreed) {
        // The far end answered without a codec we can carry.
        if (!incoming) ReportFailure(destination, RefusedOffer());
        HangUp(488, "Not Acceptable Here", CEC_DISCONNECT_FAILED);
        return;
    }
    if (!Enter(CallPhase::Established)) return;
    m_connectedAtNs = m_mediaChangedAtNs = Now();
    m_nextWatchNs = m_connectedAtNs + kWatchPeriodNs;
    EmitState(m_views, CS_CONNECTED, CEC_NONE);
    base::Log(base::Level::Info, base::kTelephony, "call media encryption: %s",
              EncryptionSummary(*m_agreed).c_str());
    StartLine(LineKind::Audio);
    StartLine(LineKind::Video);
}

MediaPlan CallSession::PlanFor(LineKind kind) const {
    if (!m_agreed) return {};
    if (kind == LineKind::Audio)
        return PlanMedia(kind, m_agreed->audio, bool(streams[kAudioCapture]->MediaTerminal()),
                         bool(streams[kAudioRender]->MediaTerminal()));
    if (!HasVideo()) return {};
    return PlanMedia(kind, m_agreed->video, bool(streams[kVideoCapture]->MediaTerminal()),
                     bool(streams[kVideoRender]->VideoWindow()));
}

void CallSession::StartLine(LineKind kind) {
    const bool video = kind == LineKind::Video;
    const size_t capture = video ? kVideoCapture : kAudioCapture;
    const size_t render = video ? kVideoRender : kAudioRender;
    MediaLine& line = LineOf(kind);
    std::weak_ptr<CallSession> weak = weak_from_this();
    auto active = [&line, weak](size_t index) {
        return line.Relay([weak, index] {
            if (auto self = weak.lock()) self->StreamActive(index);
        });
    };
    auto failed = [weak, capture, render] {
        if (auto self = weak.lock()) {
            self->FollowFlow(capture, false);
            self->FollowFlow(render, false);
        }
    };
    const MediaPlan plan = PlanFor(kind);
    line.Start(
        plan,
        [&]() -> SessionStart {
            LineNews news{active(capture), active(render)};
            if (!video)
                return AudioStart(plan, streams[capture]->MediaTerminal(), streams[render]->MediaTerminal(),
                                  {m_context.settings->echoCancellation, m_context.settings->noiseSuppression},
                                  std::move(news), m_audioRate);
            VideoTerminals terminals{streams[capture]->MediaTerminal(), streams[capture]->VideoWindow(),
                                     streams[render]->VideoWindow(), m_context.cameraDevice,
                                     m_line->Uri(), m_context.settings->testPattern == TestPattern::Still,
                                     m_context.settings->videoEncoding == VideoEncoding::Fast,
                                     m_context.settings->videoMaxBitrateKbps};
            return VideoStart(plan, std::move(terminals), std::move(news), m_audioRate);
        },
        failed);
}

void CallSession::Renegotiated() {
    // The far end's silence while it holds the call is not taken for its disappearance:
    // a restart counts as media for the timeout.
    const std::int64_t now = Now();
    for (LineKind kind : {LineKind::Audio, LineKind::Video}) {
        const bool video = kind == LineKind::Video;
        if (video && !HasVideo()) continue;
        MediaLine& line = LineOf(kind);
        MediaPlan plan = PlanFor(kind);
        if (plan == line.Plan() && line.Now() != MediaLine::State::Failed) continue;
        line.Stop();
        if (!plan.send) FollowFlow(video ? kVideoCapture : kAudioCapture, false);
        if (!plan.receive) FollowFlow(video ? kVideoRender : kAudioRender, false);
        m_mediaChangedAtNs = now;
        StartLine(kind);
    }
}

void CallSession::StreamActive(size_t index) {
    if (m_phase != CallPhase::Established) return;
    FollowFlow(index, true);
}

void CallSession::FollowFlow(size_t index, bool flowing) {
    if (Stream* stream = StreamAt(index)) telephony::FollowFlow(m_views, *stream, flowing);
}

void CallSession::Listen(std::int64_t nowNs) {
    for (LineKind kind : {LineKind::Audio, LineKind::Video}) {
        const LineSession* session = LineOf(kind).Session();
        Hearing& heard = m_heard[kind == LineKind::Audio ? 0 : 1];
        heard.received.Date(session != nullptr ? session->LastReceivedNs() : 0, nowNs);
        heard.rtp.Date(session != nullptr ? session->LastRtpNs() : 0, nowNs);
    }
}

void CallSession::Watch(std::int64_t nowNs) {
    WatchInput watch;
    watch.nowNs = nowNs;
    watch.sinceNs = std::max(m_connectedAtNs, m_mediaChangedAtNs);
    watch.timeoutNs = std::int64_t{m_context.settings->mediaTimeoutSeconds} * 1'000'000'000;
    // An incoming call has a video line bound even when it carries none: it is listened to too.
    const size_t lines = m_video.Bound() ? 2 : 1;
    for (LineKind kind : {LineKind::Audio, LineKind::Video}) {
        if (watch.lines.size() == lines) break;
        MediaLine& line = LineOf(kind);
        const LineSession* session = line.Session();
        LineActivity activity;
        activity.owed = line.Plan().Owed();
        activity.receives = line.Plan().receive;
        activity.starting = line.Now() == MediaLine::State::Starting;
        const Hearing& heard = m_heard[kind == LineKind::Audio ? 0 : 1];
        activity.lastReceivedNs = heard.received.At();
        activity.lastRtpNs = heard.rtp.At();
        activity.rendered = session != nullptr && session->Rendered();
        // Nothing reads the sockets of a line without a session (no terminal wanted it, or
        // it failed to start): they are listened to here, so a far end that sends still counts.
        const bool idle = line.Now() == MediaLine::State::Off || line.Now() == MediaLine::State::Failed;
        activity.heardWhileIdle = idle && line.Drain();
        watch.lines.push_back(activity);
    }
    WatchVerdict verdict = WatchMedia(watch);
    if (verdict.hangUp) {
        // The far end is gone: hang up rather than hold the line.
        HangUp(480, "Temporarily Unavailable", CEC_DISCONNECT_FAILED);
        return;
    }
    const size_t renders[] = {kAudioRender, kVideoRender};
    for (size_t i = 0; i < verdict.renderFlowing.size(); ++i)
        if (verdict.renderFlowing[i]) FollowFlow(renders[i], *verdict.renderFlowing[i]);
    m_nextWatchNs = nowNs + kWatchPeriodNs;
}

}  // namespace korvane::telephony
