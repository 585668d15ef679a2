// What the line does with a decoded request before any handler or TAPI object sees it:
// let it through, answer it with the status its fault calls for, or drop it when no
// answer could find its way back. A function over the message alone: no sockets, no
// dialogs, no service.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "port/telephony/libre.h"

namespace korvane::telephony {

// The largest request the line takes, over either transport. libre reads at most this
// much of a datagram unless told otherwise; the line has it read whole (datagram_read.h),
// so that a longer one is refused as such rather than cut.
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
// needs it, and only that: a header whose fault would not stop us answering or running
// the call is let through. Order: a Via no answer could be sent to (dropped), size
// (513), control characters (400), the Request-URI's scheme (416) and form (400), the
// headers a dialog relies on (400), loops (483), extensions (420), and requests that
// can belong to no dialog of ours (481).
RequestVerdict CheckRequest(const sip_msg& msg);

// Whether a response could be sent by the request's top Via (RFC 3261 18.2.2): a
// sent-by of the grammar, a port a socket can have, and an maddr that is a host.
bool Answerable(const sip_msg& msg);

// The one contact of an INVITE (or of a re-INVITE, which refreshes it), read by the
// grammar: where the dialog's requests go, so a SIP or SIPS URI. nullopt when there is
// not exactly one such.
std::optional<std::string_view> InviteContact(const sip_msg& msg);

}  // namespace korvane::telephony
