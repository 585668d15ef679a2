// The process's descriptors: enough of them for a flood of TCP connections, a listen
// backlog that a burst of them does not overflow, and one word when they run out.
#pragma once

#include <sys/socket.h>

namespace korvane::telephony {

// More than any line needs; a hard limit of millions would only cost libre's table.
inline constexpr int kMaxDescriptors = 65536;

// Raises the soft limit on open descriptors to the hard one (at most kMaxDescriptors);
// the soft limit now in force. Before libre's first listener: its table is sized by it.
int RaiseDescriptorLimit();

// Re-issues listen() with `backlog` on this process's listening TCP socket bound to
// `address`, which libre opened with a backlog of 5; whether it found one.
bool WidenBacklog(const sockaddr_storage& address, int backlog);

// Whether a descriptor can still be opened; the first time one cannot, standard error
// says so. Service thread.
bool CheckDescriptorsLeft();

}  // namespace korvane::telephony
