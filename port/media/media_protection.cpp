/*
 * Hangs one shared protection callback on rtpbin's four encoder and decoder signals, with a small
 * record per signal telling the callback which of them is asking.
 */
#include "port/media/media_protection.h"

#include <memory>
#include <utility>

namespace korvane::media {

namespace {

struct Request {
    ProtectionRequest what;
    std::shared_ptr<const MediaProtection> protection;  // one for all four, freed with the last
};

// The signal carries only the session number, so which element is wanted comes from the record; a
// null answer is passed on to rtpbin as it is.
GstElement* OnRequest(GstElement*, guint session, gpointer data) {
    const auto* request = static_cast<const Request*>(data);
    return (*request->protection)(request->what, session);
}

}  // namespace

void ProtectRtpbin(GstElement* rtpbin, MediaProtection protection) {
    if (rtpbin == nullptr || !protection) return;
    auto shared = std::make_shared<const MediaProtection>(std::move(protection));
    const std::pair<const char*, ProtectionRequest> requests[] = {
        {"request-rtp-encoder", ProtectionRequest::RtpEncoder},
        {"request-rtcp-encoder", ProtectionRequest::RtcpEncoder},
        {"request-rtp-decoder", ProtectionRequest::RtpDecoder},
        {"request-rtcp-decoder", ProtectionRequest::RtcpDecoder},
    };
    // The destroy notify deletes each Request when its handler is disconnected or rtpbin is
    // finalized.
    for (const auto& [signal, what] : requests)
        g_signal_connect_data(rtpbin, signal, G_CALLBACK(OnRequest), new Request{what, shared},
                              [](gpointer data, GClosure*) { delete static_cast<Request*>(data); },
                              GConnectFlags{});
}

}  // namespace korvane::media
