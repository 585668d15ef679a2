// Ports on 127.0.0.1 for the peers of a test or benchmark run.
#pragma once

#include <chrono>
#include <string>

namespace korvane::test_support {

// A UDP port, free on 127.0.0.1 for UDP and TCP together with the count - 1 UDP
// ports after it; 0 if none was found. Ports are spread by process, so parallel
// runs differ.
int FreePorts(int count = 1);

// Whether a UDP socket can be bound to the numeric address (e.g. "::1": machines
// without IPv6 have none).
bool CanBind(const std::string& address);

// Waits until something has bound the port on 127.0.0.1 (a peer is listening), UDP
// unless `tcp`.
bool WaitBound(int port, std::chrono::milliseconds timeout = std::chrono::seconds(5), bool tcp = false);

}  // namespace korvane::test_support
