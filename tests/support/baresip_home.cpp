/*
 * Prepares a temporary home directory from which baresip can be started as a test peer. The
 * constructor checks the module files, makes the directory, picks ports, then writes a tone file
 * if the codec needs one, the configuration and the account. The directory's path doubles as the
 * success flag: it stays or becomes empty on the failures handled here, which is what Made()
 * reports. The destructor removes the directory, so the object has to outlive the baresip process
 * that uses it.
 */
#include "baresip_home.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>
#include <vector>

#include "loopback_ports.h"

namespace korvane::test_support {

namespace {

constexpr const char* kModules = "/usr/lib/baresip/modules";

// The modules the configuration loads; a missing one is named rather than left to a
// baresip that never gets ready.
// ausine makes its tone at 48 kHz only, which only Opus takes: a narrower codec plays a
// file of a tone at its own rate.
bool NeedsToneFile(const BaresipSetup& setup) { return setup.audioCodec != "opus"; }
constexpr int kToneFileRate = 16000;

// The list has to match the module lines the constructor writes: a module added there but not here
// would go unchecked. The loop carries on after a miss, so one run names every missing module.
bool HasModules(const BaresipSetup& setup) {
    std::vector<std::string> modules{"stdio", setup.audioCodec, NeedsToneFile(setup) ? "aufile" : "ausine", "account",
                                     "menu"};
    if (setup.video) modules.insert(modules.end(), {setup.videoCodec, "fakevideo"});
    if (!setup.mediaEncryption.empty()) modules.emplace_back("srtp");
    bool all = true;
    for (const std::string& m : modules) {
        if (std::filesystem::exists(std::string(kModules) + "/" + m + ".so")) continue;
        std::fprintf(stderr, "baresip module %s is missing from %s (Debian package %s)\n", m.c_str(), kModules,
                     m == "avcodec" ? "baresip-ffmpeg" : "baresip-core");
        all = false;
    }
    return all;
}

// A mono WAV file of a 440 Hz tone, long enough for any call of the suites.
bool WriteToneFile(const std::string& path, int rate, int seconds) {
    std::ofstream out(path, std::ios::binary);
    // Both helpers copy the integer's bytes as they lie in memory, which gives WAV's little-endian
    // fields on a little-endian host.
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const std::uint32_t samples = static_cast<std::uint32_t>(rate) * static_cast<std::uint32_t>(seconds);
    out.write("RIFF", 4);
    // The RIFF size leaves out its own 8-byte header: 4 for "WAVE", 24 for the format chunk, 8 for
    // the data header, then two bytes a sample. At 16000 Hz for 120 s that is 1920000 samples and
    // a size of 3840036.
    u32(36 + samples * 2);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);  // PCM
    u16(1);  // mono
    u32(static_cast<std::uint32_t>(rate));
    u32(static_cast<std::uint32_t>(rate) * 2);
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(samples * 2);
    std::vector<std::int16_t> pcm(samples);
    for (std::uint32_t i = 0; i < samples; ++i)
        pcm[i] = static_cast<std::int16_t>(3000 * std::sin(2 * M_PI * 440 * i / rate));
    out.write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(pcm.size() * 2));
    // Stream errors stick, so this one test also covers a failed open and the earlier writes.
    return static_cast<bool>(out);
}

}  // namespace

BaresipHome::BaresipHome(BaresipSetup setup) : m_setup(std::move(setup)) {
    const bool srtp = !m_setup.mediaEncryption.empty();
    // Returns before anything is on disk, so there is nothing to remove.
    if (!HasModules(m_setup)) return;
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/korvane-baresip-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    m_home = tmpl;
    // Stored back into the setup, so that Port(), Uri() and the account line all give the port
    // actually taken.
    if (m_setup.port == 0) m_setup.port = FreePorts(1);
    const int rtp = m_rtp = FreePorts(12);
    std::filesystem::create_directories(m_home + "/.baresip");
    std::ofstream config(m_home + "/.baresip/config");
    const std::string tone = m_home + "/tone.wav";
    // On failure the directory is removed here and the path cleared, so that Made() turns false.
    if (NeedsToneFile(m_setup) && !WriteToneFile(tone, kToneFileRate, 120)) {
        std::fprintf(stderr, "could not write %s\n", tone.c_str());
        std::error_code ignored;
        std::filesystem::remove_all(m_home, ignored);
        m_home.clear();
        return;
    }
    config << "poll_method epoll\n"
           << "sip_listen 127.0.0.1:" << m_setup.port << "\n"
           << "net_interface 127.0.0.1\n"
           << "rtp_ports " << rtp << "-" << rtp + 11 << "\n"
           << "audio_source " << (NeedsToneFile(m_setup) ? "aufile," + tone : std::string("ausine,440")) << "\n"
           << "audio_player none\n"
           << "audio_alert none\n";
    // When unset, no line is written and baresip's own default applies.
    if (m_setup.rtpTimeoutSeconds) config << "rtp_timeout " << *m_setup.rtpTimeoutSeconds << "\n";
    config << "module_path " << kModules << "\n"
           << "module stdio.so\n"
           // One audio codec: Opus, or G.722 for the wideband phones.
           << "module " << m_setup.audioCodec << ".so\n"
           << "module " << (NeedsToneFile(m_setup) ? "aufile" : "ausine") << ".so\n";
    if (m_setup.video)
        config << "video_source fakevideo,nil\n"
               << "video_display fakevideo,nil\n"
               << "video_size 352x288\n"
               << "video_fps 30\n"
               << "module " << m_setup.videoCodec << ".so\n"
               << "module fakevideo.so\n";
    if (srtp) config << "module srtp.so\n";
    config << "module_app account.so\n"
           << "module_app menu.so\n";
    config.close();
    std::ofstream accounts(m_home + "/.baresip/accounts");
    // A given account line is written as it stands: user, port and media encryption are not merged
    // into it, though Uri() still uses the first two.
    if (!m_setup.accountLine.empty()) accounts << m_setup.accountLine << "\n";
    else
        accounts << "<sip:" << m_setup.user << "@127.0.0.1:" << m_setup.port << ">;regint=0;answermode=auto"
                 << (srtp ? ";mediaenc=" + m_setup.mediaEncryption : std::string()) << "\n";
}

BaresipHome::~BaresipHome() {
    // The error_code overload reports a failed removal instead of throwing, which in a destructor
    // would end the program.
    std::error_code ignored;
    if (!m_home.empty()) std::filesystem::remove_all(m_home, ignored);
}

}  // namespace korvane::test_support
