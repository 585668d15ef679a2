#include "port/media/srtp_protection.h"

#include <map>
#include <memory>
#include <string>

#include "port/media/gst_ref.h"
#include "port/media/srtp_suites.h"

namespace korvane::media {

namespace {

struct Keyed {
    const SrtpSuite* suite = nullptr;
    MediaKey key;  // zeroes itself
};

struct Srtp {
    Keyed send;
    Keyed receive;
    // One srtpenc per rtpbin session for both its RTP and RTCP, and one srtpdec. Not
    // owned: rtpbin holds them once the first request hands them over.
    std::map<guint, GstElement*> encoders;
    std::map<guint, GstElement*> decoders;
};

bool Usable(const MediaKey& key, Keyed* out) {
    out->suite = FindSrtpSuite(key.suite);
    if (out->suite == nullptr || key.material.size() != out->suite->keyLength) return false;
    out->key = key;
    return true;
}

// A GstBuffer with a copy of the material; GStreamer's copies are its own to free.
GstBuffer* KeyBuffer(const MediaKey& key) {
    return gst_buffer_new_memdup(key.material.data(), key.material.size());
}

GstElement* Encoder(Srtp& srtp, ProtectionRequest request, guint session) {
    GstElement* encoder = nullptr;
    if (auto found = srtp.encoders.find(session); found != srtp.encoders.end()) {
        // rtpbin lets go of what each request gave it: the second gets a reference too.
        encoder = GST_ELEMENT(gst_object_ref(found->second));
    } else {
        encoder = gst_element_factory_make("srtpenc", nullptr);
        if (encoder == nullptr) return nullptr;
        GstBuffer* key = KeyBuffer(srtp.send.key);
        g_object_set(encoder, "key", key, nullptr);
        gst_buffer_unref(key);
        for (const char* property : {"rtp-cipher", "rtcp-cipher"})
            gst_util_set_object_arg(G_OBJECT(encoder), property, srtp.send.suite->cipher);
        for (const char* property : {"rtp-auth", "rtcp-auth"})
            gst_util_set_object_arg(G_OBJECT(encoder), property, srtp.send.suite->auth);
        srtp.encoders[session] = encoder;
    }
    // rtpbin looks for the src pad that goes with the request pad: asking makes both.
    const std::string pad =
        (request == ProtectionRequest::RtpEncoder ? "rtp_sink_" : "rtcp_sink_") + std::to_string(session);
    GstPad* sink = gst_element_request_pad_simple(encoder, pad.c_str());
    if (sink != nullptr) gst_object_unref(sink);  // the element keeps it
    return encoder;
}

GstCaps* OnRequestKey(GstElement*, guint, gpointer data) {
    const Keyed& receive = static_cast<const Srtp*>(data)->receive;
    GstBuffer* key = KeyBuffer(receive.key);
    GstCaps* caps = gst_caps_new_simple("application/x-srtp", "srtp-key", GST_TYPE_BUFFER, key, "srtp-cipher",
                                        G_TYPE_STRING, receive.suite->cipher, "srtp-auth", G_TYPE_STRING,
                                        receive.suite->auth, "srtcp-cipher", G_TYPE_STRING, receive.suite->cipher,
                                        "srtcp-auth", G_TYPE_STRING, receive.suite->auth, nullptr);
    gst_buffer_unref(key);
    return caps;
}

GstElement* Decoder(const std::shared_ptr<Srtp>& srtp, guint session) {
    if (auto found = srtp->decoders.find(session); found != srtp->decoders.end())
        return GST_ELEMENT(gst_object_ref(found->second));
    GstElement* decoder = gst_element_factory_make("srtpdec", nullptr);
    if (decoder == nullptr) return nullptr;
    // The decoder holds the keys for as long as it lives.
    auto* held = new std::shared_ptr<Srtp>(srtp);
    g_signal_connect_data(decoder, "request-key", G_CALLBACK(OnRequestKey), held->get(),
                          [](gpointer, GClosure*) {}, GConnectFlags{});
    g_object_set_data_full(G_OBJECT(decoder), "korvane-keys", held,
                           [](gpointer data) { delete static_cast<std::shared_ptr<Srtp>*>(data); });
    srtp->decoders[session] = decoder;
    return decoder;
}

}  // namespace

bool HaveSrtp() {
    for (const char* name : {"srtpenc", "srtpdec"}) {
        GstRef<GstElementFactory> factory(gst_element_factory_find(name));
        if (!factory) return false;
    }
    return true;
}

MediaProtection SrtpProtection(const RtpLine& line) {
    if (line.keys.size() != 2 || !HaveSrtp()) return {};
    auto srtp = std::make_shared<Srtp>();
    if (!Usable(line.keys[0], &srtp->send) || !Usable(line.keys[1], &srtp->receive)) return {};
    return [srtp](ProtectionRequest request, guint session) -> GstElement* {
        switch (request) {
            case ProtectionRequest::RtpEncoder:
            case ProtectionRequest::RtcpEncoder:
                return Encoder(*srtp, request, session);
            case ProtectionRequest::RtpDecoder:
            case ProtectionRequest::RtcpDecoder:
                return Decoder(srtp, session);
        }
        return nullptr;
    };
}

}  // namespace korvane::media
