// IPv4 TCP sockets behind one interface of our own; the back ends live in
// posix/ and win32/.
#pragma once

#include <cstdint>
#include <string>

#include "platform/deadline.h"

namespace vantry::platform {

// Starts and stops the socket library with Init/Destroy semantics: every
// successful start is matched by one stop. POSIX needs no library, so the
// calls only count.
bool StartSocketLibrary();
void StopSocketLibrary();

// An IPv4 socket address as accept returns it: address and port in network
// byte order.
struct SocketAddress {
    uint32_t address = 0;
    uint16_t port = 0;
};

uint16_t HostToNetwork16(uint16_t value);
uint16_t NetworkToHost16(uint16_t value);

// Parses a dotted IPv4 text; false when it is no IPv4 address.
bool ParseDottedIpv4(const char* text, uint32_t* addressNetworkOrder);
// Dotted decimal text of an address in network byte order.
std::string DottedIpv4(uint32_t addressNetworkOrder);

// The machine's own host name as the system gives it; empty when it gives
// none (on Windows the socket library must be started).
std::string LocalHostName();

// The longest listen queue the system offers (SOMAXCONN), so a burst of
// connects waits in the queue instead of being dropped and retried a
// second or more later.
int MaxListenBacklog();

enum class AcceptFailure { kNone, kOutOfDescriptors, kOther };

// The socket layer's error number of the calling thread's last socket call.
int32_t LastSocketError();

// Whether the last failed socket call failed only because a non-blocking
// socket would have had to wait.
bool LastSocketCallWouldBlock();

enum class Readiness { kReady, kTimedOut, kFailed };

// A move-only owner of one TCP socket; closes it when destroyed.
class TcpSocket {
public:
    TcpSocket() = default;
    ~TcpSocket();
    TcpSocket(TcpSocket&& other) noexcept;
    TcpSocket& operator=(TcpSocket&& other) noexcept;
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;

    // A fresh IPv4 stream socket; !Valid() on failure.
    static TcpSocket Create();

    bool Valid() const { return handle_ != kInvalid; }
    // Lets a listener bind its port again while connections of an earlier
    // run of it linger in TIME_WAIT (POSIX SO_REUSEADDR; a live listener
    // still holds its port exclusively). On Windows, where that is the
    // default, SO_EXCLUSIVEADDRUSE keeps every other socket off the port.
    void AllowRebindAfterClose();
    bool Bind(const SocketAddress& local);
    bool Listen(int backlog);
    bool Connect(const SocketAddress& remote);
    // Blocks for the next client. An invalid socket on failure, with the
    // reason in *failure.
    TcpSocket Accept(SocketAddress* peer, AcceptFailure* failure);
    // The port this socket is bound to, in host byte order (0 when unknown).
    uint16_t LocalPort() const;

    // Sends each write as soon as it is made instead of holding small ones
    // back until earlier data is acknowledged (TCP_NODELAY). For sockets that
    // write whole replies: delaying them only meets the peer's delayed ACK.
    void SetNoDelay();
    // Waits until a send can make progress; false when the deadline passes first
    // or the socket fails.
    bool WaitWritable(const Deadline& deadline);

    // Non-blocking mode: calls that would wait fail at once instead, and
    // WaitReady does the waiting.
    bool SetNonBlocking(bool nonBlocking);
    // Waits until the socket can be read (or written), at most timeoutMs
    // (negative: no limit). A shut-down or failed socket counts as ready.
    Readiness WaitReady(bool forWriting, int32_t timeoutMs);
    // The system's handle, for libraries that drive the socket themselves.
    intptr_t NativeHandle() const { return handle_; }

    // One receive call: > 0 bytes received, 0 the peer closed, < 0 failure.
    int32_t Receive(void* destination, uint32_t length);
    // Receives exactly length bytes, waiting for them. Returns length, or the
    // result of the receive call that ended the wait early (0 or negative).
    int32_t ReceiveExact(void* destination, uint32_t length);
    // One send call, never raising a signal when the peer is gone: the
    // number of bytes taken, or a negative value.
    int32_t SendSome(const void* data, uint32_t length);
    // Sends all bytes, continuing partial sends. Returns length or a negative value.
    int32_t SendAll(const void* data, uint32_t length);
    // The same, all of it before the deadline: every partial send counts
    // against the one limit. Negative when the deadline passes or the socket fails.
    int32_t SendAllBefore(const void* data, uint32_t length, const Deadline& deadline);

    // Ends both directions: wakes any thread blocked in accept or receive on
    // this socket while keeping the handle, so it cannot be reused under it.
    void Shutdown();
    void Close();

private:
    static constexpr intptr_t kInvalid = -1;
    explicit TcpSocket(intptr_t handle) : handle_(handle) {}
    intptr_t handle_ = kInvalid;
};

}  // namespace vantry::platform
