// A bandwidth limit for the call benchmark: a network namespace of its own whose loopback
// passes a token-bucket filter (tc's tbf), which both directions of a call on loopback
// share. The dialling Korvane is started inside it, and its peer with it; the limit can be
// changed mid-call from inside. Root only, as the loss rule.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvane::bench {

// `argv` run in a new network namespace with loopback up and limited to `kbps`, or nullopt
// with *why set (not root, no unshare, ip or tc).
std::optional<std::vector<std::string>> InLimitedNamespace(int kbps, const std::vector<std::string>& argv,
                                                           std::string* why);

// From inside that namespace: the limit is now `kbps`. Whether tc took it.
bool ChangeLinkLimit(int kbps);

// What the filter has passed and dropped so far, from inside the namespace.
struct LinkCounts {
    std::uint64_t sentPackets = 0;
    std::uint64_t droppedPackets = 0;
};
std::optional<LinkCounts> ReadLinkCounts();

}  // namespace korvane::bench
