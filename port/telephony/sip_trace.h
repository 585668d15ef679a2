// Debug-level lines for a problem in the field: each SIP message a line sends or
// receives (its first line and Call-ID), and each SDP offer and answer a call sends or
// takes (its text, secrets masked). At any other level nothing is formatted.
#pragma once

#include <string>
#include <string_view>

#include "port/telephony/libre.h"

namespace korvane::telephony {

// "sent INVITE sip:bob@host SIP/2.0 (Call-ID a84b4c76e66710) to 192.0.2.7:5060 over UDP";
// empty for what is no message (the CRLFs that keep a TCP connection alive).
std::string SipTraceLine(bool sent, std::string_view transport, std::string_view peer, std::string_view packet);

// libre's trace handler (sip_set_trace_handler): SipTraceLine at debug level.
void TraceSip(bool tx, sip_transp tp, const sa* src, const sa* dst, const std::uint8_t* packet, std::size_t size,
              void* arg);

// The SDP with its secrets masked, line breaks kept: the key of every a=crypto line, the
// value of k= and of any attribute named for a key, a password or a secret (a=ice-pwd,
// a=key-mgmt), and a password in the u= URI.
std::string MaskSdpSecrets(std::string_view sdp);

enum class SdpTrace { OfferSent, OfferReceived, AnswerSent, AnswerReceived };

// "sdp offer sent: v=0 | o=- 1 2 IN IP4 192.0.2.10 | ...", masked.
std::string SdpTraceLine(SdpTrace what, std::string_view sdp);

// SdpTraceLine at debug level.
void TraceSdp(SdpTrace what, std::string_view sdp);
void TraceSdp(SdpTrace what, const mbuf* sdp);

}  // namespace korvane::telephony
