// libFuzzer target for the telephony service's own parsers: the destination a user
// types (as wide text), the settings file and the validation of its values, and the
// debug-level traces of what the network sends.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "port/telephony/destination.h"
#include "port/telephony/settings.h"
#include "port/telephony/sip_trace.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Wide text: four bytes per character, any value, as a BSTR may hold.
    std::wstring text;
    for (std::size_t i = 0; i + 4 <= size; i += 4) {
        std::uint32_t c = data[i] | (data[i + 1] << 8) | (data[i + 2] << 16) | (std::uint32_t{data[i + 3]} << 24);
        text.push_back(static_cast<wchar_t>(c));
    }
    if (auto d = korvane::telephony::ParseDestination(text)) {
        // Whatever is accepted must print back as a URI without line breaks or spaces.
        std::string uri = d->Uri();
        for (char c : uri)
            if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) __builtin_trap();
    }
    // The same bytes as a settings file, then validated as the service reads it, and
    // each value again as the environment's override.
    auto file = korvane::telephony::ParseIni(std::string(reinterpret_cast<const char*>(data), size));
    std::vector<std::string> warnings;
    korvane::telephony::ResolveSettings(file, {}, "fuzz", &warnings);
    std::map<std::string, std::string> env;
    for (const auto& [key, value] : file) {
        std::string name = "KORVANE_TELEPHONY_";
        for (char c : key) name.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
        env[name] = value;
    }
    korvane::telephony::ResolveSettings({}, env, std::string(reinterpret_cast<const char*>(data), size / 2),
                                        &warnings);
    // The same bytes as a SIP packet and as SDP, traced: each one line with nothing
    // unprintable in it, and the masked SDP keeps every line.
    using korvane::telephony::SdpTrace;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    for (const std::string& line : {korvane::telephony::SipTraceLine(false, "UDP", "192.0.2.7:5060", bytes),
                                    korvane::telephony::SdpTraceLine(SdpTrace::OfferReceived, bytes)})
        for (char c : line)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) __builtin_trap();
    const std::string masked = korvane::telephony::MaskSdpSecrets(bytes);
    if (std::count(masked.begin(), masked.end(), '\n') != std::count(bytes.begin(), bytes.end(), '\n'))
        __builtin_trap();
    return 0;
}
