// Event snapshots made per view and delivered through each view's TAPI object.
#include "port/telephony/event_delivery.h"

#include "port/telephony/call_object.h"
#include "port/telephony/thread_check.h"

namespace korvane::telephony {

// Builds a separate event object for each view of a call and delivers it through that view's TAPI
// object. EmitState and FollowFlow supply a factory that Emit runs once per view, so each event
// carries its own view's ITCallInfo; AnnounceOffering has its own loop because it sends two events
// per view.
void Emit(const CallViews& views, TAPI_EVENT type, const std::function<ComPtr<IDispatch>(CallObject&)>& make) {
    KORVANE_ON_ANY_SERVICE_THREAD();
    // A copy: a sink may call back into the call.
    CallViews copy = views;
    for (const ComPtr<CallObject>& view : copy) {
        ComPtr<IDispatch> event = make(*view.get());
        view->Tapi().Deliver(type, event.get());
    }
}

void EmitState(const CallViews& views, CALL_STATE state, CALL_STATE_EVENT_CAUSE cause) {
    Emit(views, TE_CALLSTATE, [&](CallObject& view) {
        return ComPtr<IDispatch>::Adopt(CallStateEvent::Create(view.Info(), state, cause).Detach());
    });
}

void FollowFlow(const CallViews& views, Stream& stream, bool flowing) {
    if (stream.active == flowing) return;
    // Updated before the events go out, so a sink that calls back with the same value stops at the
    // check above.
    stream.active = flowing;
    CALL_MEDIA_EVENT what = flowing ? CME_STREAM_ACTIVE : CME_STREAM_INACTIVE;
    Emit(views, TE_CALLMEDIA, [&](CallObject& view) {
        return ComPtr<IDispatch>::Adopt(CallMediaEvent::Create(view.Info(), &stream, what).Detach());
    });
}

void AnnounceOffering(const CallViews& views) {
    // Walks a temporary copy, which lives until the loop ends, so sinks may change the original
    // list.
    for (const ComPtr<CallObject>& view : CallViews(views)) {
        auto note = CallNotificationEvent::Create(view->Info(), view->Privilege() == CP_OWNER ? CNE_OWNER : CNE_MONITOR);
        view->Tapi().Deliver(TE_CALLNOTIFICATION, note.get());
        auto state = CallStateEvent::Create(view->Info(), CS_OFFERING, CEC_NONE);
        view->Tapi().Deliver(TE_CALLSTATE, state.get());
    }
}

}  // namespace korvane::telephony
