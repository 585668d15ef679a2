#include "baresip_home.h"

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
bool HasModules(bool video, bool srtp) {
    std::vector<std::string> modules{"stdio", "opus", "ausine", "account", "menu"};
    if (video) modules.insert(modules.end(), {"vp8", "fakevideo"});
    if (srtp) modules.emplace_back("srtp");
    bool all = true;
    for (const std::string& m : modules) {
        if (std::filesystem::exists(std::string(kModules) + "/" + m + ".so")) continue;
        std::fprintf(stderr, "baresip module %s is missing from %s (Debian package baresip-core)\n", m.c_str(),
                     kModules);
        all = false;
    }
    return all;
}

}  // namespace

BaresipHome::BaresipHome(BaresipSetup setup) : m_setup(std::move(setup)) {
    const bool srtp = !m_setup.mediaEncryption.empty();
    if (!HasModules(m_setup.video, srtp)) return;
    char tmpl[] = "/tmp/korvane-baresip-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    m_home = tmpl;
    if (m_setup.port == 0) m_setup.port = FreePorts(1);
    const int rtp = m_rtp = FreePorts(12);
    std::filesystem::create_directories(m_home + "/.baresip");
    std::ofstream config(m_home + "/.baresip/config");
    config << "poll_method epoll\n"
           << "sip_listen 127.0.0.1:" << m_setup.port << "\n"
           << "net_interface 127.0.0.1\n"
           << "rtp_ports " << rtp << "-" << rtp + 11 << "\n"
           << "audio_source ausine,440\n"
           << "audio_player none\n"
           << "audio_alert none\n";
    if (m_setup.rtpTimeoutSeconds) config << "rtp_timeout " << *m_setup.rtpTimeoutSeconds << "\n";
    config << "module_path " << kModules << "\n"
           << "module stdio.so\n"
           // Opus alone: the sine source runs at 48 kHz only, which rules out G.711.
           << "module opus.so\n"
           << "module ausine.so\n";
    if (m_setup.video)
        config << "video_source fakevideo,nil\n"
               << "video_display fakevideo,nil\n"
               << "video_size 352x288\n"
               << "video_fps 30\n"
               << "module vp8.so\n"
               << "module fakevideo.so\n";
    if (srtp) config << "module srtp.so\n";
    config << "module_app account.so\n"
           << "module_app menu.so\n";
    config.close();
    std::ofstream accounts(m_home + "/.baresip/accounts");
    if (!m_setup.accountLine.empty()) accounts << m_setup.accountLine << "\n";
    else
        accounts << "<sip:" << m_setup.user << "@127.0.0.1:" << m_setup.port << ">;regint=0;answermode=auto"
                 << (srtp ? ";mediaenc=" + m_setup.mediaEncryption : std::string()) << "\n";
}

BaresipHome::~BaresipHome() {
    std::error_code ignored;
    if (!m_home.empty()) std::filesystem::remove_all(m_home, ignored);
}

}  // namespace korvane::test_support
