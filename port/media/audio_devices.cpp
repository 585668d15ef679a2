#include "port/media/audio_devices.h"

#include <gst/gst.h>

namespace korvane::media {

AudioDevices ProbeAudioDevices() {
    AudioDevices found;
    GstDeviceMonitor* monitor = gst_device_monitor_new();
    gst_device_monitor_add_filter(monitor, "Audio/Source", nullptr);
    gst_device_monitor_add_filter(monitor, "Audio/Sink", nullptr);
    if (gst_device_monitor_start(monitor)) {
        GList* devices = gst_device_monitor_get_devices(monitor);
        for (GList* d = devices; d != nullptr; d = d->next) {
            auto* device = GST_DEVICE(d->data);
            if (gst_device_has_classes(device, "Audio/Source")) found.source = true;
            if (gst_device_has_classes(device, "Audio/Sink")) found.sink = true;
        }
        g_list_free_full(devices, gst_object_unref);
        gst_device_monitor_stop(monitor);
    }
    gst_object_unref(monitor);
    return found;
}

}  // namespace korvane::media
