#include "port/media/far_end_filter.h"

#include <gio/gio.h>
#include <gst/net/gstnetaddressmeta.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <utility>

#include "port/media/gst_ref.h"

namespace korvane::media {

namespace {

// Room for the far end's own SSRC, its retransmissions' and its FEC's; junk past that
// makes no new jitter buffer even if it got by the filter.
constexpr guint kMaxStreams = 4;

std::uint32_t Be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// An IPv4-mapped IPv6 address as the IPv4 one it is; anything else as it is.
sockaddr_storage Plain(const sockaddr_storage& a) {
    if (a.ss_family != AF_INET6) return a;
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
    if (!IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) return a;
    sockaddr_storage out{};
    auto& v4 = reinterpret_cast<sockaddr_in&>(out);
    v4.sin_family = AF_INET;
    v4.sin_port = v6.sin6_port;
    std::memcpy(&v4.sin_addr, &v6.sin6_addr.s6_addr[12], 4);
    return out;
}

bool Same(const sockaddr_storage& x, const sockaddr_storage& y, bool withPort) {
    sockaddr_storage a = Plain(x), b = Plain(y);
    if (a.ss_family != b.ss_family) return false;
    if (a.ss_family == AF_INET) {
        const auto& p = reinterpret_cast<const sockaddr_in&>(a);
        const auto& q = reinterpret_cast<const sockaddr_in&>(b);
        return p.sin_addr.s_addr == q.sin_addr.s_addr && (!withPort || p.sin_port == q.sin_port);
    }
    if (a.ss_family == AF_INET6) {
        const auto& p = reinterpret_cast<const sockaddr_in6&>(a);
        const auto& q = reinterpret_cast<const sockaddr_in6&>(b);
        return std::memcmp(&p.sin6_addr, &q.sin6_addr, sizeof p.sin6_addr) == 0 &&
               (!withPort || p.sin6_port == q.sin6_port);
    }
    return false;
}

struct RtpHeader {
    int payloadType;
    std::uint16_t sequence;
    std::uint32_t ssrc;
};

// RFC 3550 5.1: version 2, and the CSRCs, extension and padding the header claims fit.
std::optional<RtpHeader> ParseRtp(const std::uint8_t* d, std::size_t size) {
    if (size < 12 || (d[0] >> 6) != 2) return std::nullopt;
    std::size_t header = 12 + 4 * std::size_t(d[0] & 0x0f);
    if ((d[0] & 0x10) != 0) {
        if (header + 4 > size) return std::nullopt;
        header += 4 + 4 * (std::size_t{d[header + 2]} << 8 | d[header + 3]);
    }
    if (header > size) return std::nullopt;
    if ((d[0] & 0x20) != 0 && (d[size - 1] == 0 || header + d[size - 1] > size)) return std::nullopt;
    return RtpHeader{d[1] & 0x7f, std::uint16_t(d[2] << 8 | d[3]), Be32(d + 8)};
}

// RFC 3550 6.4 and RFC 5761 4: the first packet of a compound one, with its sender's SSRC.
std::optional<std::uint32_t> ParseRtcp(const std::uint8_t* d, std::size_t size) {
    if (size < 8 || (d[0] >> 6) != 2 || d[1] < 192 || d[1] > 223) return std::nullopt;
    if ((std::size_t{d[2]} << 8 | d[3]) * 4 + 4 > size) return std::nullopt;
    return Be32(d + 4);
}

}  // namespace

bool SameEndpoint(const sockaddr_storage& a, const sockaddr_storage& b) { return Same(a, b, true); }
bool SameHost(const sockaddr_storage& a, const sockaddr_storage& b) { return Same(a, b, false); }

FarEndFilter::FarEndFilter(FarEnd farEnd) : m_farEnd(std::move(farEnd)), m_ssrcs(m_farEnd.payloadTypes.size()) {}

bool FarEndFilter::Probation(const sockaddr_storage& from, std::size_t slot, std::uint32_t ssrc,
                             std::optional<std::uint16_t> seq, const std::function<HeldPacket()>& hold,
                             HeldPacket* first) {
    ++m_clock;
    Candidate* oldest = &m_candidates.front();
    for (Candidate& c : m_candidates) {
        if (c.used && c.slot == slot && SameEndpoint(c.from, from)) {
            const bool passed = c.ssrc == ssrc && (!seq || *seq == std::uint16_t(c.seq + 1));
            if (passed && first != nullptr) *first = std::move(c.held);
            c = passed ? Candidate{} : Candidate{true, from, slot, ssrc, seq.value_or(0), m_clock, hold ? hold() : nullptr};
            return passed;
        }
        if (!c.used || (oldest->used && c.stamp < oldest->stamp)) oldest = &c;
    }
    *oldest = Candidate{true, from, slot, ssrc, seq.value_or(0), m_clock, hold ? hold() : nullptr};
    return false;
}

void FarEndFilter::Heard(const sockaddr_storage& from, bool named, bool& namedHeard,
                         std::optional<sockaddr_storage>& latch) {
    if (!named) {
        if (!latch) latch = from;
        return;
    }
    if (namedHeard) return;
    namedHeard = true;
    latch.reset();
}

bool FarEndFilter::Rtp(const sockaddr_storage& from, const std::uint8_t* data, std::size_t size) {
    return TakeRtp(from, data, size, {}).pass;
}

FarEndFilter::Verdict FarEndFilter::TakeRtp(const sockaddr_storage& from, const std::uint8_t* data,
                                            std::size_t size, const std::function<HeldPacket()>& hold) {
    Verdict verdict;
    std::optional<RtpHeader> rtp = ParseRtp(data, size);
    if (!rtp) return verdict;
    const auto& types = m_farEnd.payloadTypes;
    const auto type = std::find(types.begin(), types.end(), rtp->payloadType);
    if (type == types.end()) return verdict;
    const auto slot = std::size_t(type - types.begin());
    std::lock_guard lock(m_mutex);
    const bool named = SameEndpoint(from, m_farEnd.rtp);
    if (!named && (m_namedRtpHeard || (m_rtpLatch && !SameEndpoint(from, *m_rtpLatch)))) return verdict;
    const bool established = named ? m_namedRtpHeard : m_rtpLatch.has_value();
    verdict.pass = established && m_ssrcs[slot] == rtp->ssrc;
    if (verdict.pass) return verdict;
    if (!Probation(from, slot, rtp->ssrc, rtp->sequence, hold, &verdict.first)) return verdict;
    if (named && !m_namedRtpHeard && m_rtpLatch) {
        // The named address speaks after all: what the latch learnt was not the far end.
        std::fill(m_ssrcs.begin(), m_ssrcs.end(), std::nullopt);
        m_reportSsrc.reset();
    }
    Heard(from, named, m_namedRtpHeard, m_rtpLatch);
    m_ssrcs[slot] = rtp->ssrc;
    verdict.pass = true;
    return verdict;
}

bool FarEndFilter::Rtcp(const sockaddr_storage& from, const std::uint8_t* data, std::size_t size) {
    std::optional<std::uint32_t> sender = ParseRtcp(data, size);
    if (!sender) return false;
    std::lock_guard lock(m_mutex);
    const bool named = SameEndpoint(from, m_farEnd.rtcp);
    if (!named) {
        if (m_namedRtcpHeard || (m_rtcpLatch && !SameEndpoint(from, *m_rtcpLatch))) return false;
        // A source of its own is taken only on the far end's host: the named one, or the
        // one its RTP comes from.
        if (!m_rtcpLatch && !SameHost(from, m_farEnd.rtcp) && !SameHost(from, m_rtpLatch ? *m_rtpLatch : m_farEnd.rtp))
            return false;
    }
    const bool known = std::find(m_ssrcs.begin(), m_ssrcs.end(), sender) != m_ssrcs.end() || m_reportSsrc == sender;
    if (!known) {
        if (!Probation(from, m_ssrcs.size(), *sender, std::nullopt)) return false;
        m_reportSsrc = *sender;
    }
    Heard(from, named, m_namedRtcpHeard, m_rtcpLatch);
    return true;
}

namespace {

struct Probe {
    std::shared_ptr<FarEndFilter> filter;
    bool rtcp;
    DatagramConsumer others;
    bool releasing = false;  // a held packet is on its way down (this pad's streaming thread)
};

// A buffer held back on probation. Its reference is taken out when it is let go, so that
// it goes down as its only owner: an element that works on buffers in place (srtpdec)
// fails on one that someone else still holds.
struct HeldBuffer {
    explicit HeldBuffer(GstBuffer* held) : buffer(held) {}
    HeldBuffer(const HeldBuffer&) = delete;
    HeldBuffer& operator=(const HeldBuffer&) = delete;
    ~HeldBuffer() {
        if (buffer != nullptr) gst_buffer_unref(buffer);
    }
    GstBuffer* buffer;
};

// Hands STUN and DTLS to their consumer; whether it did.
bool HandedOver(const Probe& probe, const sockaddr_storage& from, std::span<const std::uint8_t> bytes) {
    if (!probe.others) return false;
    const DatagramKind kind = KindOf(bytes);
    if (kind != DatagramKind::Stun && kind != DatagramKind::Dtls) return false;
    probe.others({probe.rtcp ? MediaSocket::Rtcp : MediaSocket::Rtp, kind, from, bytes});
    return true;
}

// Whether the buffer is the far end's; `first` gets a packet held back that goes before it.
bool Accepts(const Probe& probe, GstBuffer* buffer, HeldPacket& first) {
    GstNetAddressMeta* meta = gst_buffer_get_net_address_meta(buffer);
    sockaddr_storage from{};
    if (meta == nullptr || !g_socket_address_to_native(meta->addr, &from, sizeof from, nullptr)) return false;
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return false;
    bool ok = false;
    if (HandedOver(probe, from, {map.data, map.size})) {
        // Neither RTP nor RTCP: it goes no further down.
    } else if (probe.rtcp) {
        ok = probe.filter->Rtcp(from, map.data, map.size);
    } else {
        auto hold = [buffer] { return std::make_shared<HeldBuffer>(gst_buffer_ref(buffer)); };
        FarEndFilter::Verdict verdict = probe.filter->TakeRtp(from, map.data, map.size, hold);
        ok = verdict.pass;
        first = std::move(verdict.first);
    }
    gst_buffer_unmap(buffer, &map);
    return ok;
}

// Held longer than this, a packet is stale: a probation begun and broken off long ago
// (or a stream as sparse as retransmissions) would send the jitter buffer a packet it
// gave up on, with an arrival time that unsettles its clock.
constexpr GstClockTime kMaxHeld = GST_SECOND;

// The buffer a packet held back is, with the reference the filter held, if it came in
// shortly before `next`; else null. The filter gave up the packet with its verdict, so
// nothing else has it.
GstBuffer* TakeHeld(const HeldPacket& held, GstBuffer* next) {
    if (!held) return nullptr;
    auto* box = static_cast<HeldBuffer*>(held.get());
    if (box->buffer == nullptr) return nullptr;
    const GstClockTime then = GST_BUFFER_DTS_OR_PTS(box->buffer), now = GST_BUFFER_DTS_OR_PTS(next);
    if (GST_CLOCK_TIME_IS_VALID(then) && GST_CLOCK_TIME_IS_VALID(now) && (now < then || now - then > kMaxHeld))
        return nullptr;
    return std::exchange(box->buffer, nullptr);
}

GstPadProbeReturn OnData(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    auto& probe = *static_cast<Probe*>(data);
    if (probe.releasing) return GST_PAD_PROBE_OK;
    HeldPacket first;
    if ((info->type & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
        GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        if (!Accepts(probe, buffer, first)) return GST_PAD_PROBE_DROP;
        if (GstBuffer* held = TakeHeld(first, buffer)) {
            // Pushed from here, it goes down ahead of this one. What it returns is what
            // this one will meet, so it is not looked at.
            probe.releasing = true;
            gst_pad_push(pad, held);
            probe.releasing = false;
        }
        return GST_PAD_PROBE_OK;
    }
    GstBufferList* in = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    GstBufferList* out = gst_buffer_list_new_sized(gst_buffer_list_length(in));
    for (guint i = 0; i < gst_buffer_list_length(in); ++i) {
        GstBuffer* buffer = gst_buffer_list_get(in, i);
        if (!Accepts(probe, buffer, first)) continue;
        if (GstBuffer* held = TakeHeld(first, buffer)) gst_buffer_list_add(out, held);
        gst_buffer_list_add(out, gst_buffer_ref(buffer));
    }
    gst_buffer_list_unref(in);
    GST_PAD_PROBE_INFO_DATA(info) = out;
    return gst_buffer_list_length(out) > 0 ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
}

void AddFilter(GstElement* source, std::shared_ptr<FarEndFilter> filter, bool rtcp, DatagramConsumer others) {
    if (source == nullptr) return;
    g_object_set(source, "retrieve-sender-address", TRUE, nullptr);
    GstRef<GstPad> pad(gst_element_get_static_pad(source, "src"));
    if (!pad) return;
    gst_pad_add_probe(pad.get(), static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      OnData, new Probe{std::move(filter), rtcp, std::move(others)},
                      [](gpointer p) { delete static_cast<Probe*>(p); });
}

}  // namespace

void FilterFarEnd(GstElement* rtpbin, GstElement* rtpSource, GstElement* rtcpSource, FarEnd farEnd,
                  DatagramConsumer others) {
    if (rtpbin != nullptr) g_object_set(rtpbin, "max-streams", kMaxStreams, nullptr);
    auto filter = std::make_shared<FarEndFilter>(std::move(farEnd));
    AddFilter(rtpSource, filter, false, others);
    AddFilter(rtcpSource, filter, true, std::move(others));
}

}  // namespace korvane::media
