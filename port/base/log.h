// The port's one way to tell the user something on standard error.
//
// Each call writes one whole line, "korvane: <component> <message>", with one
// write, so lines from different threads never interleave. The component is one
// of the names below, each spelled one way only: users and scripts grep for these
// lines. Messages never carry a secret such as the account password.
#pragma once

#include <optional>
#include <string_view>

namespace korvane::base {

enum class Level { Debug, Info, Warning, Error };

// The parts that speak, as their lines have always started.
inline constexpr const char kTelephony[] = "telephony";
inline constexpr const char kMedia[] = "media:";
inline constexpr const char kVideo[] = "video:";
inline constexpr const char kLibre[] = "libre";  // the SIP library's own lines

// The level below which lines are dropped: KORVANE_LOG_LEVEL (debug, info,
// warning or error), read at the first line; info when unset.
Level LogLevel();
void SetLogLevel(Level level);

// "debug", "info", "warning", "error", in any case; none for anything else.
std::optional<Level> ParseLevel(std::string_view text);

// printf-style. Line breaks in the message become spaces: one call, one line,
// whatever text the network put in it. An empty component leaves the line as
// "korvane: <message>".
void Log(Level level, const char* component, const char* format, ...) __attribute__((format(printf, 3, 4)));

}  // namespace korvane::base
