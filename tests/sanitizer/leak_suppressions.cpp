// LeakSanitizer's built-in suppressions for suites and helpers that run video media
// (read only by sanitizer builds). Laying out the test pattern's label makes two
// libraries keep allocations for the life of the process on purpose; neither can hold
// an allocation of ours:
// - fontconfig patterns and font sets that Pango caches once textoverlay first lays
//   out the label;
// - GLib's first quark table, allocated in its shared-library constructor and left
//   behind (never freed, for lock-free readers) when GStreamer's quarks outgrow it.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so.1\n"
           "leak:_dl_init\n";
}

// GLib is built without frame pointers: only full unwinding shows that the quark table
// came from _dl_init, so that the rule above can stay that narrow.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
