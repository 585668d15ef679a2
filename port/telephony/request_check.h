// What the line does with a decoded request before any handler or TAPI object sees it:
// let it through, answer it with the status its fault calls for, or drop it when no
// answer could find its way back. A function over the message alone: no sockets, no
// dialogs, no service.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "port/telephony/libre.h"

namespace korvane::telephony {

// libre reads at most this much of a datagram; a message that long over UDP may have
// been cut, and over TCP the same size is refused so that both transports agree.
inline constexpr std::size_t kMaxSipMessage = 8192;

struct RequestVerdict {
    enum class Action { Pass, Reply, Drop };
    Action action = Action::Pass;
    std::uint16_t code = 0;
    const char* reason = "";
    std::string headers;  // extra response header lines, each ending in CRLF

    static RequestVerdict Drop() { return {Action::Drop, 0, "", {}}; }
    static RequestVerdict Reply(std::uint16_t code, const char* reason, std::string headers = {}) {
        return {Action::Reply, code, reason, std::move(headers)};
    }
};

// RFC 3261 8.2 as far as a user agent that is no proxy and supports no extension
// needs it; order: what makes an answer impossible, then size, syntax (400), scheme
// (416), loops (483), extensions (420), and requests that can belong to no dialog of
// ours (481).
RequestVerdict CheckRequest(const sip_msg& msg);

}  // namespace korvane::telephony
