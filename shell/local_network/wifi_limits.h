#pragma once
// Every wait and bound of the Tournament Wi-Fi, in one place.
#include <chrono>
#include <cstddef>

namespace varnock::local_network {

// Device connections.
inline constexpr std::chrono::milliseconds kReadWait{200};
inline constexpr std::chrono::milliseconds kHandshakeLimit{5'000};
// A device that stops reading may hold a write at most this long; the stop flag is still looked at
// every read wait meanwhile.
inline constexpr std::chrono::milliseconds kWriteLimit{10'000};
inline constexpr std::size_t kReadBufferBytes = 65'536;
inline constexpr std::size_t kMaxPendingBytes = 524'288;
// Unfinished lines of every connection together: what their buffers hold (capacity, not only the
// bytes received). The connection whose unfinished line would pass it is closed. A whole request
// that arrives in one read is never counted: only bytes waiting for their line feed are.
inline constexpr std::size_t kMaxPendingBytesInAll = 64 * 1'024 * 1'024;
// A line begun must end within this; a device may stay silent between lines as long as it likes.
inline constexpr std::chrono::milliseconds kLineLimit{10'000};
// A line buffer larger than this is given back once its line is done.
inline constexpr std::size_t kKeptLineCapacity = 4'096;
// Messages waiting for a device that reads slowly or not at all: past this many bytes the
// connection ends (a judge reconnects and is recognised) rather than hold the shell's memory.
inline constexpr std::size_t kMaxOutgoingBytes = 4 * 1'024 * 1'024;
// A device that left the network without closing frees its slot after about two minutes: probes
// start after a minute of silence, and unacknowledged data gives up after as long. A device that
// stays reachable has no idle limit.
inline constexpr std::chrono::seconds kKeepAliveIdle{60};
inline constexpr std::chrono::seconds kKeepAliveInterval{10};
inline constexpr int kKeepAliveProbes = 6;
inline constexpr std::chrono::seconds kUnacknowledgedLimit{120};

// Listeners.
inline constexpr std::chrono::milliseconds kAcceptIdleSleep{100};
inline constexpr std::chrono::milliseconds kAcceptErrorSleep{250};
// Connections that need no thread of their own (handshakes, a player's join) are driven by a few
// workers per listener, two per core up to this many, each waiting on all its sockets at once (two
// per core: a worker the system puts aside for a while holds up a smaller share of a crowd).
// The period bounds how late a worker sees a stop, the handshake limit, an overflowed queue or an
// item queued for one of its connections.
inline constexpr std::size_t kMaxConnectionWorkers = 16;
inline constexpr std::chrono::milliseconds kWorkerLookPeriod{100};
// Beyond this many open connections a listener closes new ones at once, so a flood of devices
// cannot exhaust the shell's memory or descriptors.
inline constexpr std::size_t kMaxConnectionsPerListener = 1'024;
// One laptop cannot take a listener's slots from the players and judges beside it, however many
// addresses it takes (a peer is one host, see peer_identity.h).
inline constexpr std::size_t kMaxConnectionsPerPeer = 32;
// Peers reached through a router (or otherwise without a link-layer address of their own) hold
// together at most this many of a listener's slots: a host that routes can use as many prefixes
// as it likes, so their per-peer bound alone would let it take every slot. On-link devices keep
// the rest, and a venue whose phones all come through one router still gets this many.
inline constexpr std::size_t kMaxRoutedConnectionsPerListener = kMaxConnectionsPerListener / 2;
// The longest the accept thread waits for the kernel to name a peer's link-layer address; past it
// the connection is closed as untold (see peer_identity.h), never counted by its address. The kernel
// answers as it is asked, so this is only a guard.
inline constexpr std::chrono::milliseconds kNeighbourLookupWait{20};
// Every connection holds one descriptor, every listener its socket and one per worker. All
// listeners together, with their connections, keep this many descriptors of the process's limit
// free for the shell's own files, windows, webview, DNS-SD and new listeners, and never hold more
// than kMaxConnectionsInAll connections.
inline constexpr std::size_t kDescriptorReserve = 512;
inline constexpr std::size_t kMaxConnectionsInAll = 4'096;
// Of the reserve, this many new events may still start while connections fill the budget; a
// further one is refused ("Too many open files") before it can take the shell's own room.
inline constexpr std::size_t kEventsBeyondBudget = 8;
inline constexpr std::size_t kMaxListenerDescriptors = 1 + kMaxConnectionWorkers;

// DNS-SD.
inline constexpr std::chrono::milliseconds kRegisterWait{8'000};
inline constexpr std::chrono::milliseconds kWithdrawWait{3'000};
// The longest a start's request waits for its listener and registration: the registration's wait
// plus the withdrawal of one confirmed too late. A daemon that holds the starter longer still gets
// its answer ("did not answer in time") at this limit.
inline constexpr std::chrono::milliseconds kStartAnswerLimit = kRegisterWait + kWithdrawWait;

}  // namespace varnock::local_network
