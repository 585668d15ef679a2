// What the user is told when a call we placed fails: one line on standard error with
// the destination and the far end's final response, or what stands in for one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::telephony {

struct CallFailure {
    std::uint16_t status = 0;
    std::string reason;  // as the far end gave it, or our own words in lower case

    bool operator==(const CallFailure&) const = default;
};

// Why a call we placed closed before it was connected: its final failure response (the
// code and reason phrase as received), or without one libre's error: a timeout reads
// "408 no answer" and a transport error "503 <the error>", as RFC 3261 §8.1.3.1 has a
// client take them. None when nothing failed.
std::optional<CallFailure> FailureOfClose(std::uint16_t code, std::string_view reason, int err);

// The far end answered with nothing our offer could carry.
CallFailure RefusedOffer();

// "call to <destination> failed: <status> <reason>". Control characters and bytes that
// are not UTF-8 in either text are written as \xNN; a reason longer than a line's worth
// is cut, with "...".
std::string FailureLine(std::wstring_view destination, const CallFailure& failure);

// The line, at the default level.
void ReportFailure(std::wstring_view destination, const CallFailure& failure);

}  // namespace korvane::telephony
