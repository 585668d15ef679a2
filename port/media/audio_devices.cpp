/*
 * Reduces the audio devices that GStreamer's monitor lists to two flags; a monitor that fails to
 * start leaves both false.
 */
#include "port/media/audio_devices.h"

#include <gst/gst.h>

#include "port/media/gst_ref.h"
#include "port/media/thread_check.h"

namespace korvane::media {

AudioDevices ProbeAudioDevices() {
    KORVANE_ON_MEDIA_WORKER();
    AudioDevices found;
    GstRef<GstDeviceMonitor> monitor(gst_device_monitor_new());
    gst_device_monitor_add_filter(monitor.get(), "Audio/Source", nullptr);
    gst_device_monitor_add_filter(monitor.get(), "Audio/Sink", nullptr);
    if (gst_device_monitor_start(monitor.get())) {
        GList* devices = gst_device_monitor_get_devices(monitor.get());
        for (GList* d = devices; d != nullptr; d = d->next) {
            auto* device = GST_DEVICE(d->data);
            // The two filters add up, so the list mixes both classes and each device is asked
            // which it has.
            if (gst_device_has_classes(device, "Audio/Source")) found.source = true;
            if (gst_device_has_classes(device, "Audio/Sink")) found.sink = true;
        }
        // The list and one reference per device are ours to free.
        g_list_free_full(devices, gst_object_unref);
        gst_device_monitor_stop(monitor.get());
    }
    return found;
}

}  // namespace korvane::media
