/*
 * Maps the IPv4 TCP socket interface onto POSIX calls, each made on the descriptor in handle_ and
 * turned into a bool, a byte count or an enum. A socket begins in Create or Accept, and a listener
 * goes through Bind and Listen before it accepts. The reason for a failed system call stays in
 * errno, which LastSocketError and LastSocketCallWouldBlock read, so ask them before another call
 * on the same thread overwrites it. Receives and sends resume after a signal, and the exact and
 * all-bytes forms loop over partial transfers.
 */
#include "platform/sockets.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>

namespace vantry::platform {

namespace {
std::atomic<int> gSocketLibraryStarts{0};

// The invalid handle -1 stays -1 here, so a call on an empty socket fails with EBADF instead of
// reaching some other descriptor.
int Fd(intptr_t handle) { return static_cast<int>(handle); }

sockaddr_in ToSockaddr(const SocketAddress& address) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    // Both fields are already in network order; a second swap would turn port 80 (0x0050) into
    // 20480 (0x5000).
    result.sin_port = address.port;
    result.sin_addr.s_addr = address.address;
    return result;
}
}  // namespace

bool StartSocketLibrary() {
    ++gSocketLibraryStarts;
    return true;
}

void StopSocketLibrary() {
    int starts = gSocketLibraryStarts.load();
    // A failed exchange reloads starts, so the test sees the fresh count. With a count of 1 and
    // two threads stopping, one takes it to 0 and the other reads 0 and leaves; it never goes
    // negative.
    while (starts > 0 && !gSocketLibraryStarts.compare_exchange_weak(starts, starts - 1)) {
    }
}

int32_t LastSocketError() { return errno; }

int MaxListenBacklog() { return SOMAXCONN; }

std::string LocalHostName() {
    char name[256] = {};
    // The last byte is kept out of reach, so a truncated name still ends in a zero.
    if (::gethostname(name, sizeof name - 1) != 0) return std::string();
    return name;
}

bool LastSocketCallWouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }

TcpSocket TcpSocket::Create() {
    // Setting close-on-exec in the same call leaves no gap in which another thread's fork and exec
    // could inherit the descriptor.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    return fd < 0 ? TcpSocket() : TcpSocket(fd);
}

void TcpSocket::AllowRebindAfterClose() {
    int one = 1;
    ::setsockopt(Fd(handle_), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

bool TcpSocket::Bind(const SocketAddress& local) {
    sockaddr_in address = ToSockaddr(local);
    return ::bind(Fd(handle_), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

bool TcpSocket::Listen(int backlog) { return ::listen(Fd(handle_), backlog) == 0; }

bool TcpSocket::Connect(const SocketAddress& remote) {
    sockaddr_in address = ToSockaddr(remote);
    int result;
    do {
        result = ::connect(Fd(handle_), reinterpret_cast<sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

TcpSocket TcpSocket::Accept(SocketAddress* peer, AcceptFailure* failure) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    int fd = ::accept4(Fd(handle_), reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
    // *peer is written only on success; shortages of descriptors and of kernel memory share one
    // failure value.
    if (fd < 0) {
        *failure = (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                       ? AcceptFailure::kOutOfDescriptors
                       : AcceptFailure::kOther;
        return TcpSocket();
    }
    *failure = AcceptFailure::kNone;
    peer->address = address.sin_addr.s_addr;
    peer->port = address.sin_port;
    return TcpSocket(fd);
}

uint16_t TcpSocket::LocalPort() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(Fd(handle_), reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    // After a bind to port 0 this is the port the system picked.
    return ntohs(address.sin_port);
}

void TcpSocket::SetNoDelay() {
    int one = 1;
    ::setsockopt(Fd(handle_), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool TcpSocket::WaitWritable(const Deadline& deadline) {
    for (;;) {
        pollfd entry{Fd(handle_), POLLOUT, 0};
        // The remaining time is read anew on each pass, so signals do not lengthen the wait.
        // Without the cap, 3000000000 ms would become a negative int, which poll takes as no
        // limit.
        int ready = ::poll(&entry, 1, int(std::min<uint32_t>(deadline.RemainingMilliseconds(), INT32_MAX)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        // An error or hang-up also wakes the wait; the next send reports it.
        return true;
    }
}

bool TcpSocket::SetNonBlocking(bool nonBlocking) {
    int flags = ::fcntl(Fd(handle_), F_GETFL);
    if (flags < 0) return false;
    flags = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return ::fcntl(Fd(handle_), F_SETFL, flags) == 0;
}

Readiness TcpSocket::WaitReady(bool forWriting, int32_t timeoutMs) {
    pollfd p{Fd(handle_), short(forWriting ? POLLOUT : POLLIN), 0};
    int n;
    do {
        n = ::poll(&p, 1, timeoutMs < 0 ? -1 : timeoutMs);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Readiness::kFailed;
    return n == 0 ? Readiness::kTimedOut : Readiness::kReady;
}

int32_t TcpSocket::Receive(void* destination, uint32_t length) {
    ssize_t n;
    do {
        n = ::recv(Fd(handle_), destination, length, 0);
    } while (n < 0 && errno == EINTR);
    return static_cast<int32_t>(n);
}

int32_t TcpSocket::ReceiveExact(void* destination, uint32_t length) {
    auto* bytes = static_cast<uint8_t*>(destination);
    uint32_t received = 0;
    while (received < length) {
        int32_t n = Receive(bytes + received, length - received);
        // Bytes already stored are not reported: if 5 of 8 arrive and the peer closes, the result
        // is 0.
        if (n <= 0) return n;
        received += static_cast<uint32_t>(n);
    }
    return static_cast<int32_t>(received);
}

int32_t TcpSocket::SendSome(const void* data, uint32_t length) {
    ssize_t n;
    do {
        n = ::send(Fd(handle_), data, length, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return static_cast<int32_t>(n);
}

int32_t TcpSocket::SendAll(const void* data, uint32_t length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    uint32_t sent = 0;
    while (sent < length) {
        ssize_t n = ::send(Fd(handle_), bytes + sent, length - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // How much was sent before the failure is lost, so the caller cannot resume the stream.
        if (n <= 0) return -1;
        sent += static_cast<uint32_t>(n);
    }
    return static_cast<int32_t>(sent);
}

int32_t TcpSocket::SendAllBefore(const void* data, uint32_t length, const Deadline& deadline) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    uint32_t sent = 0;
    while (sent < length) {
        // Never blocks in send itself: the wait before it is what the deadline bounds.
        ssize_t n = ::send(Fd(handle_), bytes + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<uint32_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // The send buffer is full: if 60 of 100 bytes were taken, wait for room, then go on from
        // byte 60.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (deadline.Passed() || !WaitWritable(deadline)) return -1;
            continue;
        }
        return -1;
    }
    return static_cast<int32_t>(sent);
}

void TcpSocket::Shutdown() {
    if (Valid()) ::shutdown(Fd(handle_), SHUT_RDWR);
}

void TcpSocket::Close() {
    if (Valid()) {
        ::close(Fd(handle_));
        // Makes a second Close, such as the destructor's, do nothing; the system may have given
        // the number to another file by then.
        handle_ = kInvalid;
    }
}

}  // namespace vantry::platform
