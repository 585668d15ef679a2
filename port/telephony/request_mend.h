// What the line puts right in a request that libre decoded and the screen passed,
// before any handler reads it: where libre's reading differs from RFC 3261's.
#pragma once

#include "port/telephony/libre.h"

namespace korvane::telephony {

// The octets of a datagram beyond its Content-Length are no part of the message and
// are discarded (RFC 3261 18.3); libre leaves them in the body.
void DiscardTrailingOctets(const sip_msg& msg);

// libre cuts list headers at every comma outside a quoted string, even inside <> or
// after an escaped quote, and its dialog takes the first piece for the remote target:
// for an INVITE that piece is made the whole contact again.
void JoinContact(const sip_msg& msg);

// Both.
void MendRequest(const sip_msg& msg);

}  // namespace korvane::telephony
