/*
 * Brings a wanted rate and an encoder together under one mutex, in whichever order they come:
 * Attach and Set each store their part, then apply the pair.
 */
#include "port/media/audio_rate.h"

#include <algorithm>

namespace korvane::media {

void AudioRate::Attach(GstElement* encoder, const char* property, Range range) {
    std::lock_guard lock(m_mutex);
    m_encoder.reset(encoder != nullptr ? GST_ELEMENT(gst_object_ref(encoder)) : nullptr);
    m_property = property;
    m_range = range;
    ApplyLocked();
}

void AudioRate::Detach(GstElement* encoder) {
    std::lock_guard lock(m_mutex);
    // A session that stops late must not drop the encoder another has attached since.
    if (m_encoder.get() != encoder) return;
    m_encoder.reset();
    m_property = nullptr;
}

std::optional<AudioRate::Range> AudioRate::Current() const {
    std::lock_guard lock(m_mutex);
    if (!m_encoder) return std::nullopt;
    return m_range;
}

void AudioRate::Set(int kbps) {
    std::lock_guard lock(m_mutex);
    m_wanted = kbps;
    ApplyLocked();
}

std::optional<int> AudioRate::Wanted() const {
    std::lock_guard lock(m_mutex);
    return m_wanted;
}

void AudioRate::ApplyLocked() {
    if (!m_encoder || m_property == nullptr || !m_wanted) return;
    // std::clamp needs floorKbps <= kbps. With a floor of 16 and kbps of 32, a wanted 10 becomes
    // 16, set as 16000.
    const int kbps = std::clamp(*m_wanted, m_range.floorKbps, m_range.kbps);
    g_object_set(m_encoder.get(), m_property, kbps * 1000, nullptr);
}

}  // namespace korvane::media
