// LeakSanitizer's built-in suppressions for every suite and helper process (read only
// by sanitizer builds). They name what is left to the end of the process on purpose:
// - fontconfig patterns and font sets that Pango caches once the test pattern's label
//   is first laid out;
// - GLib's first quark table, allocated in its shared-library constructor and left
//   behind (never freed, for lock-free readers) when GStreamer's quarks outgrow it;
// - the TAPI objects that the program's listener and dialer still hold when the dialog
//   closes: the program ends without shutting them down, and the port ends their calls
//   at exit.
// None of them can hold an allocation of a suite's own.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so.1\n"
           "leak:_dl_init\n"
           "leak:CCallListener::InitializeTapi\n"
           "leak:CCallDialer::InitializeTapi\n";
}

// GLib is built without frame pointers: only full unwinding shows that the quark table
// came from _dl_init, so that the rule above can stay that narrow.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
