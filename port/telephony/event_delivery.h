// A call's events to the TAPI objects that hold it: state, stream activity, and the
// notification of a new incoming call. Service thread.
#pragma once

#include <functional>
#include <vector>

#include "port/com/com_object.h"
#include "port/telephony/objects.h"
#include "tapi.h"

namespace korvane::telephony {

class CallObject;
using CallViews = std::vector<ComPtr<CallObject>>;

// Makes one event per view and hands it to the view's TAPI object.
void Emit(const CallViews& views, TAPI_EVENT type, const std::function<ComPtr<IDispatch>(CallObject&)>& make);

void EmitState(const CallViews& views, CALL_STATE state, CALL_STATE_EVENT_CAUSE cause);

// Reports ACTIVE or INACTIVE when whether the stream's media flows has changed.
void FollowFlow(const CallViews& views, Stream& stream, bool flowing);

// Each object hears of a new call before it hears of its state.
void AnnounceOffering(const CallViews& views);

}  // namespace korvane::telephony
