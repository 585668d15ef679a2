/*
 * Wraps libopus as two GStreamer elements, an encoder and a decoder for one mono or stereo stream,
 * on top of the audio base classes. Both create their libopus state when the format is set and
 * drop it on stop or finalize; without it a frame is refused as not negotiated. The encoder turns
 * one whole frame of PCM into one packet and picks up new bit rate and loss values between frames.
 * The decoder gives 48 kHz PCM; with FEC on it runs one buffer behind, so that a gap can be
 * rebuilt from the packet that follows it.
 */
#include "port/media/opus_elements.h"

#include <gst/audio/audio.h>
#include <gst/audio/gstaudiodecoder.h>
#include <gst/audio/gstaudioencoder.h>
#include <opus.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace korvane::media {

namespace {

// Sample counts here are for one channel: a step is 120, the longest frame 5760 and the longest
// gap 48000. The last two are whole multiples of the step, which GapSamples relies on when it
// clamps.
constexpr int kDecodeRate = 48000;
constexpr int kMaxFrame = kDecodeRate * 120 / 1000;  // libopus decodes at most 120 ms at once
constexpr int kFrameStep = kDecodeRate / 400;        // concealment comes in 2.5 ms steps
constexpr int kMaxGap = kDecodeRate;                 // a longer gap is concealed for 1 s only
constexpr int kMaxPacketBytes = 4000;                // libopus's advice for one packet

// ---- encoder ----

struct OpusEnc {
    // GObject casts between an instance and its parent, so the parent has to be the first member.
    // The rest starts zeroed, which is why state is null before the first format.
    GstAudioEncoder parent;
    OpusEncoder* state;
    int channels;
    // For one channel, as opus_encode and the base class count; times channels for the values in a
    // buffer.
    int frameSamples;
    // Properties. complexity and FEC take effect when the format is set; the bit rate
    // and the loss percentage at the next frame.
    gint bitrate;  // g_atomic, as loss
    // What libopus was last told. EncHandleFrame compares it with bitrate, so that the ctl is made
    // only on a change; lossInUse works the same way.
    int bitrateInUse;
    int complexity;
    gboolean fec;
    int frameMs;    // 10, 20, 40 or 60
    gint loss;      // g_atomic: set from RTCP's thread while playing
    int lossInUse;  // the streaming thread's
};

struct OpusEncClass {
    GstAudioEncoderClass parent_class;
};

// GObject reserves property id 0, so the ids start at 1.
enum { kEncBitrate = 1, kEncComplexity, kEncFec, kEncLoss, kEncFrameDuration };

// S16 in the machine's own byte order can be read directly as opus_int16, and the rates are the
// ones libopus accepts, so EncSetFormat passes them on unconverted.
GstStaticPadTemplate kEncSink = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("audio/x-raw, format=(string)" GST_AUDIO_NE(S16) ", layout=(string)interleaved, "
                    "rate=(int){ 48000, 24000, 16000, 12000, 8000 }, channels=(int)[ 1, 2 ]"));
GstStaticPadTemplate kEncSrc = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("audio/x-opus, channel-mapping-family=(int)0, "
                    "rate=(int){ 48000, 24000, 16000, 12000, 8000 }, channels=(int)[ 1, 2 ]"));

// The macro ties opus_enc_init, opus_enc_class_init, opus_enc_get_type and opus_enc_parent_class
// together by name: rename one and the others must follow.
G_DEFINE_TYPE(OpusEnc, opus_enc, GST_TYPE_AUDIO_ENCODER)

OpusEnc* AsEnc(gpointer p) { return reinterpret_cast<OpusEnc*>(p); }

// The null left behind makes a second call harmless, as when finalize follows stop.
void DropEncoder(OpusEnc* self) {
    if (self->state != nullptr) opus_encoder_destroy(self->state);
    self->state = nullptr;
}

gboolean EncStop(GstAudioEncoder* base) {
    DropEncoder(AsEnc(base));
    return TRUE;
}

// Builds a new encoder for each format, since libopus fixes rate and channels at creation, then
// tells the base class how to cut the input. What the old encoder remembered of the signal is
// gone.
gboolean EncSetFormat(GstAudioEncoder* base, GstAudioInfo* info) {
    OpusEnc* self = AsEnc(base);
    DropEncoder(self);
    const int rate = GST_AUDIO_INFO_RATE(info);
    const int channels = GST_AUDIO_INFO_CHANNELS(info);
    int error = OPUS_OK;
    self->state = opus_encoder_create(rate, channels, OPUS_APPLICATION_AUDIO, &error);
    if (error != OPUS_OK || self->state == nullptr) {
        self->state = nullptr;
        GST_ELEMENT_ERROR(self, LIBRARY, INIT, ("Opus encoder could not be set up"), ("%s", opus_strerror(error)));
        return FALSE;
    }
    // Copied out, so that the object lock is not held over the libopus and base class calls below.
    GST_OBJECT_LOCK(self);
    const int complexity = self->complexity;
    const bool fec = self->fec;
    const int frameMs = self->frameMs;
    GST_OBJECT_UNLOCK(self);
    // Read once and kept: the same values go to the ctls below and serve as the baseline for
    // EncHandleFrame. A change that comes in meanwhile differs from them and is applied at the
    // next frame.
    self->lossInUse = g_atomic_int_get(&self->loss);
    self->bitrateInUse = g_atomic_int_get(&self->bitrate);
    opus_encoder_ctl(self->state, OPUS_SET_BITRATE(self->bitrateInUse));
    opus_encoder_ctl(self->state, OPUS_SET_VBR(1));
    // Packet sizes may follow the signal, but their peaks stay bounded around the bit rate.
    opus_encoder_ctl(self->state, OPUS_SET_VBR_CONSTRAINT(1));
    // Asks for the full audio band instead of leaving libopus to narrow it by bit rate.
    opus_encoder_ctl(self->state, OPUS_SET_BANDWIDTH(OPUS_BANDWIDTH_FULLBAND));
    opus_encoder_ctl(self->state, OPUS_SET_COMPLEXITY(complexity));
    opus_encoder_ctl(self->state, OPUS_SET_INBAND_FEC(fec ? 1 : 0));
    opus_encoder_ctl(self->state, OPUS_SET_PACKET_LOSS_PERC(self->lossInUse));
    self->channels = channels;
    // The accepted rates are whole thousands, so dividing first loses nothing: 48000 / 1000 * 20
    // is 960 samples, 8000 / 1000 * 10 is 80.
    self->frameSamples = rate / 1000 * frameMs;
    // Exactly one whole frame each time; what is left at the end is dropped.
    gst_audio_encoder_set_frame_samples_min(base, self->frameSamples);
    gst_audio_encoder_set_frame_samples_max(base, self->frameSamples);
    // One frame a call, since EncHandleFrame codes and finishes exactly frameSamples each time.
    gst_audio_encoder_set_frame_max(base, 1);
    gst_audio_encoder_set_hard_min(base, TRUE);
    // A frame has to be collected in full before it can be coded, so its length is both the least
    // and the greatest latency: 20 ms by default.
    const GstClockTime frame = static_cast<GstClockTime>(frameMs) * GST_MSECOND;
    gst_audio_encoder_set_latency(base, frame, frame);
    // Mapping family 0 is a single Opus stream of one or two channels, the kind kDecSink takes as
    // well.
    GstCaps* caps = gst_caps_new_simple("audio/x-opus", "rate", G_TYPE_INT, rate, "channels", G_TYPE_INT, channels,
                                        "channel-mapping-family", G_TYPE_INT, 0, nullptr);
    const gboolean set = gst_audio_encoder_set_output_format(base, caps);
    gst_caps_unref(caps);
    return set;
}

// Runs on the streaming thread. A libopus failure is posted as an element error and returned as a
// flow error, which ends the stream; the decoder, by contrast, goes on past a bad packet.
GstFlowReturn EncHandleFrame(GstAudioEncoder* base, GstBuffer* buffer) {
    OpusEnc* self = AsEnc(base);
    if (buffer == nullptr) return GST_FLOW_OK;  // draining: only whole frames are handed in
    if (self->state == nullptr) return GST_FLOW_NOT_NEGOTIATED;
    // Setters on other threads store only the number; the ctl is made here, between two frames,
    // because an OpusEncoder must not be used by two threads at once.
    const int loss = g_atomic_int_get(&self->loss);
    if (loss != self->lossInUse) {
        opus_encoder_ctl(self->state, OPUS_SET_PACKET_LOSS_PERC(loss));
        self->lossInUse = loss;
    }
    const int bitrate = g_atomic_int_get(&self->bitrate);
    if (bitrate != self->bitrateInUse) {
        opus_encoder_ctl(self->state, OPUS_SET_BITRATE(bitrate));
        self->bitrateInUse = bitrate;
    }
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return GST_FLOW_ERROR;
    // For 20 ms of stereo at 48 kHz: 960 * 2 * 2 = 3840 bytes.
    const std::size_t frameBytes = static_cast<std::size_t>(self->frameSamples) * self->channels * sizeof(opus_int16);
    std::vector<opus_int16> padded;
    const auto* pcm = reinterpret_cast<const opus_int16*>(map.data);
    if (map.size < frameBytes) {  // not handed in with a hard minimum, but silence is the safe answer
        padded.assign(frameBytes / sizeof(opus_int16), 0);
        std::copy_n(map.data, map.size, reinterpret_cast<std::uint8_t*>(padded.data()));
        pcm = padded.data();
    }
    // Room for the largest setting: 60 ms at 510000 bits a second averages 3825 bytes. The size
    // passed to opus_encode is also its upper limit, so a packet cannot overrun the array.
    unsigned char packet[kMaxPacketBytes];
    const opus_int32 bytes = opus_encode(self->state, pcm, self->frameSamples, packet, sizeof packet);
    // pcm may point into the mapping, so this waits until opus_encode has read it.
    gst_buffer_unmap(buffer, &map);
    if (bytes < 0) {
        GST_ELEMENT_ERROR(self, STREAM, ENCODE, ("Opus could not encode"), ("%s", opus_strerror(bytes)));
        return GST_FLOW_ERROR;
    }
    // The sample count tells the base class how much input this packet covers; the packet's
    // timestamp and duration come from that.
    return gst_audio_encoder_finish_frame(base, gst_buffer_new_memdup(packet, static_cast<gsize>(bytes)),
                                          self->frameSamples);
}

// Loss and bit rate go through atomics without the object lock, matching how EncHandleFrame reads
// them for each frame. The others take the lock, as EncSetFormat does when it copies them.
void EncSetProperty(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
    OpusEnc* self = AsEnc(object);
    if (id == kEncLoss || id == kEncBitrate) {
        g_atomic_int_set(id == kEncLoss ? &self->loss : &self->bitrate, g_value_get_int(value));
        return;
    }
    GST_OBJECT_LOCK(self);
    switch (id) {
    case kEncComplexity: self->complexity = g_value_get_int(value); break;
    case kEncFec: self->fec = g_value_get_boolean(value); break;
    case kEncFrameDuration: {
        // libopus codes 2.5 to 60 ms; a call's packets are 10 ms or more.
        const int ms = g_value_get_int(value);
        // The declared range, 10 to 60, also admits values such as 30; those leave the previous
        // duration in place.
        if (ms == 10 || ms == 20 || ms == 40 || ms == 60) self->frameMs = ms;
        break;
    }
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
    GST_OBJECT_UNLOCK(self);
}

void EncGetProperty(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
    OpusEnc* self = AsEnc(object);
    if (id == kEncLoss || id == kEncBitrate) {
        g_value_set_int(value, g_atomic_int_get(id == kEncLoss ? &self->loss : &self->bitrate));
        return;
    }
    GST_OBJECT_LOCK(self);
    switch (id) {
    case kEncComplexity: g_value_set_int(value, self->complexity); break;
    case kEncFec: g_value_set_boolean(value, self->fec); break;
    case kEncFrameDuration: g_value_set_int(value, self->frameMs); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
    GST_OBJECT_UNLOCK(self);
}

void EncFinalize(GObject* object) {
    DropEncoder(AsEnc(object));
    G_OBJECT_CLASS(opus_enc_parent_class)->finalize(object);
}

// GObject does not apply the defaults of these param specs by itself, so the values here have to
// stay equal to those in opus_enc_class_init.
void opus_enc_init(OpusEnc* self) {
    self->bitrate = 64000;
    self->complexity = 10;
    self->fec = FALSE;
    self->frameMs = 20;
    self->loss = 0;
}

void opus_enc_class_init(OpusEncClass* klass) {
    GObjectClass* object = G_OBJECT_CLASS(klass);
    object->set_property = EncSetProperty;
    object->get_property = EncGetProperty;
    object->finalize = EncFinalize;
    // Just the bit rate and the loss add the flag for changes while playing: they are what
    // EncHandleFrame rereads, while the rest waits for the next EncSetFormat.
    constexpr auto rw = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
    g_object_class_install_property(object, kEncBitrate,
                                    g_param_spec_int("bitrate", "Bitrate", "Bits a second (constrained VBR)", 6000, 510000,
                                                     64000, static_cast<GParamFlags>(rw | GST_PARAM_MUTABLE_PLAYING)));
    g_object_class_install_property(object, kEncComplexity,
                                    g_param_spec_int("complexity", "Complexity", "0 (cheapest) to 10", 0, 10, 10, rw));
    g_object_class_install_property(object, kEncFec,
                                    g_param_spec_boolean("inband-fec", "In-band FEC",
                                                         "Carry each packet's essentials in the next", FALSE, rw));
    g_object_class_install_property(object, kEncFrameDuration,
                                    g_param_spec_int("frame-duration", "Frame duration",
                                                     "Milliseconds a frame, and so a packet: 10, 20, 40 or 60", 10,
                                                     60, 20, rw));
    g_object_class_install_property(
        object, kEncLoss,
        g_param_spec_int("packet-loss-percentage", "Packet loss", "The loss the FEC is planned for", 0, 100, 0,
                         static_cast<GParamFlags>(rw | GST_PARAM_MUTABLE_PLAYING)));
    GstElementClass* element = GST_ELEMENT_CLASS(klass);
    gst_element_class_add_static_pad_template(element, &kEncSink);
    gst_element_class_add_static_pad_template(element, &kEncSrc);
    gst_element_class_set_static_metadata(element, "Opus encoder, one stream", "Codec/Encoder/Audio",
                                          "Encodes one or two channels to Opus", "Korvane");
    // No start handler: EncSetFormat builds all that a frame needs, and stop undoes it.
    GstAudioEncoderClass* encoder = GST_AUDIO_ENCODER_CLASS(klass);
    encoder->stop = EncStop;
    encoder->set_format = EncSetFormat;
    encoder->handle_frame = EncHandleFrame;
}

// ---- decoder ----

struct OpusDec {
    GstAudioDecoder parent;
    OpusDecoder* state;
    int channels;
    gboolean fec;      // set before it starts
    // A reference of our own, given up by ReleaseHeld, by the next DecHandleFrame, or by a flush
    // or DropDecoder.
    GstBuffer* held;   // with FEC: decoded once the packet after it is here
    int lastSamples;   // of the last packet decoded: the length of a gap that has none
};

struct OpusDecClass {
    GstAudioDecoderClass parent_class;
};

enum { kDecFec = 1 };

GstStaticPadTemplate kDecSink =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("audio/x-opus, channel-mapping-family=(int)0"));
// The rate is fixed because the decoder is created at kDecodeRate whatever rate the sink caps
// name; libopus decodes any Opus stream at 48 kHz.
GstStaticPadTemplate kDecSrc = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("audio/x-raw, format=(string)" GST_AUDIO_NE(S16) ", layout=(string)interleaved, "
                    "rate=(int)48000, channels=(int)[ 1, 2 ]"));

G_DEFINE_TYPE(OpusDec, opus_dec, GST_TYPE_AUDIO_DECODER)

OpusDec* AsDec(gpointer p) { return reinterpret_cast<OpusDec*>(p); }

// Also discards the held packet undecoded: a caller that still wants it heard calls ReleaseHeld
// first.
void DropDecoder(OpusDec* self) {
    if (self->state != nullptr) opus_decoder_destroy(self->state);
    self->state = nullptr;
    gst_clear_buffer(&self->held);
}

gboolean DecStart(GstAudioDecoder* base) {
    OpusDec* self = AsDec(base);
    // 960 samples, or 20 ms: the length assumed for a gap that comes before any packet and has no
    // duration.
    self->lastSamples = kDecodeRate / 50;
    // Says that this element conceals losses itself: with the base class's plc property on, a gap
    // then reaches DecHandleFrame as an empty buffer with its time and duration.
    gst_audio_decoder_set_plc_aware(base, TRUE);
    return TRUE;
}

gboolean DecStop(GstAudioDecoder* base) {
    DropDecoder(AsDec(base));
    return TRUE;
}

GstFlowReturn ReleaseHeld(OpusDec* self);

// Caps without a channel count are taken as mono; a count that is not an integer, or is not 1 or
// 2, refuses them.
gboolean DecSetFormat(GstAudioDecoder* base, GstCaps* caps) {
    OpusDec* self = AsDec(base);
    int channels = 1;
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    if (s != nullptr && gst_structure_has_field(s, "channels") && !gst_structure_get_int(s, "channels", &channels))
        return FALSE;
    if (channels < 1 || channels > 2) return FALSE;
    // The same channel count keeps the decoder, its history and the held packet, so repeated caps
    // make no break in the sound.
    if (self->state != nullptr && channels == self->channels) return TRUE;
    // The base class does not drain before new caps, so the packet held back goes out
    // with the old format; dropped, it would leave the base class pairing each output
    // with the input before it.
    ReleaseHeld(self);
    DropDecoder(self);
    int error = OPUS_OK;
    self->state = opus_decoder_create(kDecodeRate, channels, &error);
    if (error != OPUS_OK || self->state == nullptr) {
        self->state = nullptr;
        GST_ELEMENT_ERROR(self, LIBRARY, INIT, ("Opus decoder could not be set up"), ("%s", opus_strerror(error)));
        return FALSE;
    }
    // Changed only now: ReleaseHeld above still decodes with the old decoder and sizes its output
    // by the old count.
    self->channels = channels;
    GstAudioInfo info;
    gst_audio_info_set_format(&info, GST_AUDIO_FORMAT_S16, kDecodeRate, channels, nullptr);
    return gst_audio_decoder_set_output_format(base, &info);
}

// The held packet belongs to the time before the flush, so it is dropped, not decoded. The decoder
// is reset in place and keeps its format, so no new caps are needed.
void DecFlush(GstAudioDecoder* base, gboolean) {
    OpusDec* self = AsDec(base);
    gst_clear_buffer(&self->held);
    if (self->state != nullptr) opus_decoder_ctl(self->state, OPUS_RESET_STATE);
}

// The samples a gap stands for: its duration where it has one, in 2.5 ms steps.
int GapSamples(const OpusDec* self, GstBuffer* gap) {
    // Without a usable duration a gap is taken to be as long as the last packet decoded.
    int samples = self->lastSamples;
    if (GST_BUFFER_DURATION_IS_VALID(gap) && GST_BUFFER_DURATION(gap) > 0)  // zero: as unknown
        samples = static_cast<int>(
            std::min<guint64>(gst_util_uint64_scale_round(GST_BUFFER_DURATION(gap), kDecodeRate, GST_SECOND), kMaxGap));
    // libopus conceals only in whole steps. A gap of 33 ms is 1584 samples, cut to 1560; one of 1
    // ms is 48, cut to 0 and raised by the clamp to 120.
    samples -= samples % kFrameStep;
    return std::clamp(samples, kFrameStep, kMaxGap);
}

// Decodes one packet, or fills one gap: from `next`'s FEC where it has some (for the
// gap's last part, as libopus does), concealed otherwise.
GstFlowReturn Decode(OpusDec* self, GstBuffer* packet, GstBuffer* next) {
    GstAudioDecoder* base = GST_AUDIO_DECODER(self);
    std::vector<opus_int16> pcm;
    int decoded = 0;
    // Grows pcm behind what is decoded so far and returns where the next part goes. The resize may
    // move the buffer, so the pointer holds only until the next call.
    auto room = [&](int samples) {
        pcm.resize(static_cast<std::size_t>(decoded + samples) * self->channels);
        return pcm.data() + static_cast<std::size_t>(decoded) * self->channels;
    };
    // An empty buffer stands for a gap. `next` matters only there: a packet that arrived is
    // decoded from its own data.
    if (gst_buffer_get_size(packet) > 0) {
        GstMapInfo map;
        if (!gst_buffer_map(packet, &map, GST_MAP_READ)) return GST_FLOW_ERROR;
        // The packet's length is not known beforehand, so there is room for the longest; n is what
        // it really held, for each channel.
        const int n = opus_decode(self->state, map.data, static_cast<opus_int32>(map.size), room(kMaxFrame),
                                  kMaxFrame, 0);
        gst_buffer_unmap(packet, &map);
        if (n < 0) {
            // A packet that is not Opus: its time passes in silence, and the stream goes on.
            GST_WARNING_OBJECT(self, "dropping a packet that does not decode: %s", opus_strerror(n));
            // Finishing one frame without a buffer closes this input in the base class, so later
            // outputs still pair with their own inputs.
            return gst_audio_decoder_finish_frame(base, nullptr, 1);
        }
        decoded = n;
        self->lastSamples = n;
    } else {
        int left = GapSamples(self, packet);
        // A gap of 200 ms is 9600 samples: 5760 are concealed here and 3840 are left for the call
        // with FEC. With a next packet of 20 ms, libopus conceals the first 2880 of those and can
        // rebuild the last 960.
        while (left > kMaxFrame) {  // concealment up to the part FEC may cover
            const int n = opus_decode(self->state, nullptr, 0, room(kMaxFrame), kMaxFrame, 0);
            if (n <= 0) break;
            decoded += n;
            left -= n;
        }
        GstMapInfo map{};
        // When the next buffer is itself an empty one, for a second gap in a row, it has no FEC
        // and this gap is concealed. The mapping comes last in the test, so that fec also says
        // whether there is something to unmap.
        const bool fec = next != nullptr && gst_buffer_get_size(next) > 0 && gst_buffer_map(next, &map, GST_MAP_READ);
        int n = opus_decode(self->state, fec ? map.data : nullptr, fec ? static_cast<opus_int32>(map.size) : 0,
                            room(left), left, fec ? 1 : 0);
        if (fec) gst_buffer_unmap(next, &map);
        // A next packet that is not Opus has no FEC to give: the gap is concealed.
        if (n < 0 && fec) n = opus_decode(self->state, nullptr, 0, room(left), left, 0);
        // If even concealment fails, what the loop above produced still goes out.
        if (n > 0) decoded += n;
    }
    // With nothing decoded the input still has to be closed, as for a packet that does not decode.
    if (decoded == 0) return gst_audio_decoder_finish_frame(base, nullptr, 1);
    const gsize bytes = static_cast<gsize>(decoded) * self->channels * sizeof(opus_int16);
    // One input is finished however many samples came out. Only the decoded part of pcm is copied,
    // not the spare room behind it.
    return gst_audio_decoder_finish_frame(base, gst_buffer_new_memdup(pcm.data(), bytes), 1);
}

// Decodes the packet held back for FEC as it is, there being no next one to take it from.
GstFlowReturn ReleaseHeld(OpusDec* self) {
    // Nothing held is the normal case without FEC, at the first format and just after a flush, so
    // it counts as success.
    if (self->held == nullptr || self->state == nullptr) return GST_FLOW_OK;
    GstBuffer* held = self->held;
    self->held = nullptr;
    const GstFlowReturn flow = Decode(self, held, nullptr);
    gst_buffer_unref(held);
    return flow;
}

// With FEC, for packet A, a gap and packet B: A is held; the gap arrives, A is decoded and the gap
// held; B arrives, the gap is filled from B's FEC and B held, until another buffer or a drain
// releases it.
GstFlowReturn DecHandleFrame(GstAudioDecoder* base, GstBuffer* buffer) {
    OpusDec* self = AsDec(base);
    if (buffer == nullptr) return ReleaseHeld(self);  // draining
    if (self->state == nullptr) return GST_FLOW_NOT_NEGOTIATED;
    GST_OBJECT_LOCK(self);
    const bool fec = self->fec;
    GST_OBJECT_UNLOCK(self);
    if (!fec) return Decode(self, buffer, nullptr);
    // One packet behind: a gap is filled once the packet after it shows whether it carries
    // FEC. The base class pairs each output with the oldest input still open.
    GstBuffer* previous = self->held;
    // The base class keeps its own reference to the buffer, so holding it past this call takes one
    // of ours.
    self->held = gst_buffer_ref(buffer);
    if (previous == nullptr) return GST_FLOW_OK;
    // The flow returned is the previous buffer's; this one's result comes with the next call or
    // the drain.
    const GstFlowReturn flow = Decode(self, previous, buffer);
    gst_buffer_unref(previous);
    return flow;
}

void DecSetProperty(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
    OpusDec* self = AsDec(object);
    if (id != kDecFec) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        return;
    }
    GST_OBJECT_LOCK(self);
    self->fec = g_value_get_boolean(value);
    GST_OBJECT_UNLOCK(self);
}

void DecGetProperty(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
    OpusDec* self = AsDec(object);
    if (id != kDecFec) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        return;
    }
    GST_OBJECT_LOCK(self);
    g_value_set_boolean(value, self->fec);
    GST_OBJECT_UNLOCK(self);
}

void DecFinalize(GObject* object) {
    DropDecoder(AsDec(object));
    G_OBJECT_CLASS(opus_dec_parent_class)->finalize(object);
}

// Both values hold before the first start; DecStart sets lastSamples again each time, so a length
// from an earlier run does not carry over.
void opus_dec_init(OpusDec* self) {
    self->fec = FALSE;
    self->lastSamples = kDecodeRate / 50;
}

void opus_dec_class_init(OpusDecClass* klass) {
    GObjectClass* object = G_OBJECT_CLASS(klass);
    object->set_property = DecSetProperty;
    object->get_property = DecGetProperty;
    object->finalize = DecFinalize;
    g_object_class_install_property(
        object, kDecFec,
        g_param_spec_boolean("use-inband-fec", "Use in-band FEC", "Rebuild a lost packet from the next one's FEC",
                             FALSE, static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
    GstElementClass* element = GST_ELEMENT_CLASS(klass);
    gst_element_class_add_static_pad_template(element, &kDecSink);
    gst_element_class_add_static_pad_template(element, &kDecSrc);
    gst_element_class_set_static_metadata(element, "Opus decoder, one stream", "Codec/Decoder/Audio",
                                          "Decodes Opus to one or two channels", "Korvane");
    // Flush is handled apart from stop: it empties the decoder of old sound but keeps it, where
    // stop destroys it.
    GstAudioDecoderClass* decoder = GST_AUDIO_DECODER_CLASS(klass);
    decoder->start = DecStart;
    decoder->stop = DecStop;
    decoder->set_format = DecSetFormat;
    decoder->handle_frame = DecHandleFrame;
    decoder->flush = DecFlush;
}

}  // namespace

// GStreamer has to be initialized before this is called. Repeated or concurrent calls register
// once, and a later caller returns only when the elements are there.
void RegisterOpusElements() {
    static std::once_flag once;
    std::call_once(once, [] {
        // No plugin is given, so the elements exist in this process only. Rank none keeps
        // automatic plugging from choosing them: a pipeline gets them by name.
        gst_element_register(nullptr, kOpusEncoder, GST_RANK_NONE, opus_enc_get_type());
        gst_element_register(nullptr, kOpusDecoder, GST_RANK_NONE, opus_dec_get_type());
    });
}

}  // namespace korvane::media
