// Windows Sockets 2.2. Two points differ from POSIX sockets:
// - A listener takes SO_EXCLUSIVEADDRUSE. SO_REUSEADDR would let any other
//   socket on the machine bind the same port and take our clients.
// - shutdown() does not wake a thread blocked in accept(). A listener's
//   accept therefore waits on its network event together with a stop event
//   of the socket, which Shutdown sets; the handle stays valid until Close.
#include "platform/sockets.h"
#include "platform/deadline.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

namespace vantry::platform {

namespace {

std::atomic<int> gSocketLibraryStarts{0};

SOCKET Native(intptr_t handle) { return static_cast<SOCKET>(handle); }

sockaddr_in ToSockaddr(const SocketAddress& address) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = address.port;
    result.sin_addr.s_addr = address.address;
    return result;
}

// The stop events of sockets that are (or were asked to stop) accepting,
// keyed by socket; an entry lives until the socket is closed.
class StopEvents {
public:
    // The manual-reset event of a socket, made on first use; null on failure.
    HANDLE Of(SOCKET socket) {
        std::lock_guard lock(mutex_);
        auto found = events_.find(socket);
        if (found != events_.end()) return found->second;
        HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (event != nullptr) events_.emplace(socket, event);
        return event;
    }
    void Forget(SOCKET socket) {
        std::lock_guard lock(mutex_);
        auto found = events_.find(socket);
        if (found == events_.end()) return;
        CloseHandle(found->second);
        events_.erase(found);
    }

private:
    std::mutex mutex_;
    std::map<SOCKET, HANDLE> events_;
};

// Never destroyed: made at the first accept, after the library's runtime,
// it would be destroyed before that runtime's teardown closes the listeners
// (statics end in the reverse order of their making). The system takes the
// events back with the process.
StopEvents& TheStopEvents() {
    union Lasting {
        Lasting() : events() {}
        ~Lasting() {}
        StopEvents events;
    };
    static Lasting lasting;
    return lasting.events;
}

// An event that reports FD_ACCEPT of one socket while it lives; the socket
// is let go of the event before the event is closed, so that Winsock never
// signals a handle value that may have been reused.
class AcceptEvent {
public:
    explicit AcceptEvent(SOCKET socket) : socket_(socket), event_(WSACreateEvent()) {
        selected_ = event_ != WSA_INVALID_EVENT && WSAEventSelect(socket_, event_, FD_ACCEPT) == 0;
    }
    ~AcceptEvent() {
        if (selected_) WSAEventSelect(socket_, nullptr, 0);
        if (event_ != WSA_INVALID_EVENT) WSACloseEvent(event_);
    }
    AcceptEvent(const AcceptEvent&) = delete;
    AcceptEvent& operator=(const AcceptEvent&) = delete;
    WSAEVENT Get() const { return event_; }
    bool Valid() const { return selected_; }
    void Reset() const {
        WSANETWORKEVENTS events{};
        WSAEnumNetworkEvents(socket_, event_, &events);
    }

private:
    SOCKET socket_;
    WSAEVENT event_;
    bool selected_ = false;
};

// How long an accept waits on its event before it asks again.
constexpr DWORD kAcceptSliceMs = 200;

AcceptFailure FailureOf(int error) {
    return (error == WSAEMFILE || error == WSAENOBUFS) ? AcceptFailure::kOutOfDescriptors : AcceptFailure::kOther;
}

// An accepted socket inherits the listener's event selection and with it
// non-blocking mode; the connection's reads and writes block.
bool MakeBlocking(SOCKET socket) {
    if (WSAEventSelect(socket, nullptr, 0) != 0) return false;
    u_long nonBlocking = 0;
    return ioctlsocket(socket, FIONBIO, &nonBlocking) == 0;
}

}  // namespace

bool StartSocketLibrary() {
    WSADATA data{};
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
    if (LOBYTE(data.wVersion) != 2 || HIBYTE(data.wVersion) != 2) {
        WSACleanup();
        return false;
    }
    ++gSocketLibraryStarts;
    return true;
}

void StopSocketLibrary() {
    int starts = gSocketLibraryStarts.load();
    while (starts > 0) {
        if (gSocketLibraryStarts.compare_exchange_weak(starts, starts - 1)) {
            WSACleanup();
            return;
        }
    }
}

int32_t LastSocketError() { return WSAGetLastError(); }

bool LastSocketCallWouldBlock() { return WSAGetLastError() == WSAEWOULDBLOCK; }

TcpSocket TcpSocket::Create() {
    // WSA_FLAG_NO_HANDLE_INHERIT: no child process keeps our ports open.
    SOCKET socket = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                               WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    return socket == INVALID_SOCKET ? TcpSocket() : TcpSocket(static_cast<intptr_t>(socket));
}

void TcpSocket::AllowRebindAfterClose() {
    // Windows binds a listening port again while old connections linger in
    // TIME_WAIT without any option; the exclusive use keeps others off it.
    BOOL one = TRUE;
    ::setsockopt(Native(handle_), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
}

bool TcpSocket::Bind(const SocketAddress& local) {
    sockaddr_in address = ToSockaddr(local);
    return ::bind(Native(handle_), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// Winsock reads SOMAXCONN as "the largest queue the provider allows".
int MaxListenBacklog() { return SOMAXCONN; }

std::string LocalHostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return std::string();
    return name;
}

bool TcpSocket::Listen(int backlog) { return ::listen(Native(handle_), backlog) == 0; }

bool TcpSocket::Connect(const SocketAddress& remote) {
    sockaddr_in address = ToSockaddr(remote);
    return ::connect(Native(handle_), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

TcpSocket TcpSocket::Accept(SocketAddress* peer, AcceptFailure* failure) {
    *failure = AcceptFailure::kOther;
    SOCKET listener = Native(handle_);
    HANDLE stop = TheStopEvents().Of(listener);
    if (stop == nullptr) return TcpSocket();
    AcceptEvent ready(listener);  // also makes the listener non-blocking
    if (!ready.Valid()) return TcpSocket();
    for (;;) {
        if (WaitForSingleObject(stop, 0) == WAIT_OBJECT_0) return TcpSocket();
        sockaddr_in address{};
        int length = sizeof address;
        SOCKET client = ::accept(listener, reinterpret_cast<sockaddr*>(&address), &length);
        if (client != INVALID_SOCKET) {
            if (!MakeBlocking(client)) {
                ::closesocket(client);
                return TcpSocket();
            }
            *failure = AcceptFailure::kNone;
            peer->address = address.sin_addr.s_addr;
            peer->port = address.sin_port;
            return TcpSocket(static_cast<intptr_t>(client));
        }
        int error = WSAGetLastError();
        if (error == WSAECONNRESET) continue;  // the client gave up before we took it
        if (error != WSAEWOULDBLOCK) {
            *failure = FailureOf(error);
            return TcpSocket();
        }
        // The wait is sliced and accept asked again after each slice: under
        // Wine an FD_ACCEPT can go unsignalled, which left a waiting client
        // unserved until the listener stopped.
        HANDLE waits[2] = {stop, ready.Get()};
        DWORD woken = WaitForMultipleObjects(2, waits, FALSE, kAcceptSliceMs);
        if (woken == WAIT_TIMEOUT) continue;
        if (woken != WAIT_OBJECT_0 + 1) return TcpSocket();
        ready.Reset();
    }
}

uint16_t TcpSocket::LocalPort() const {
    sockaddr_in address{};
    int length = sizeof address;
    if (::getsockname(Native(handle_), reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return ntohs(address.sin_port);
}

void TcpSocket::SetNoDelay() {
    BOOL one = TRUE;
    ::setsockopt(Native(handle_), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

bool TcpSocket::WaitWritable(const Deadline& deadline) {
    return !deadline.Passed() && WaitReady(true, int32_t(deadline.RemainingMilliseconds())) == Readiness::kReady;
}

bool TcpSocket::SetNonBlocking(bool nonBlocking) {
    u_long mode = nonBlocking ? 1 : 0;
    return ::ioctlsocket(Native(handle_), FIONBIO, &mode) == 0;
}

// WSAPoll alone is not woken when another thread shuts the socket down, so
// the wait is on the socket's network events together with its stop event.
// FD_WRITE is only signalled after a send that would have blocked, so each
// pass asks WSAPoll first and the event wait is sliced to catch the rest.
Readiness TcpSocket::WaitReady(bool forWriting, int32_t timeoutMs) {
    constexpr DWORD kSliceMs = 200;
    SOCKET socket = Native(handle_);
    HANDLE stop = TheStopEvents().Of(socket);
    if (stop == nullptr) return Readiness::kFailed;
    WSAEVENT network = WSACreateEvent();
    if (network == WSA_INVALID_EVENT) return Readiness::kFailed;
    long wanted = (forWriting ? FD_WRITE : FD_READ) | FD_CLOSE;
    if (WSAEventSelect(socket, network, wanted) != 0) {
        WSACloseEvent(network);
        return Readiness::kFailed;
    }
    ULONGLONG deadline = timeoutMs < 0 ? 0 : GetTickCount64() + ULONGLONG(timeoutMs);
    Readiness result = Readiness::kTimedOut;
    for (;;) {
        WSAPOLLFD poll{socket, short(forWriting ? POLLWRNORM : POLLRDNORM), 0};
        int polled = WSAPoll(&poll, 1, 0);
        if (polled != 0) {
            result = polled > 0 ? Readiness::kReady : Readiness::kFailed;
            break;
        }
        DWORD wait = kSliceMs;
        if (timeoutMs >= 0) {
            ULONGLONG now = GetTickCount64();
            if (now >= deadline) break;
            wait = DWORD(std::min<ULONGLONG>(deadline - now, kSliceMs));
        }
        HANDLE waits[2] = {stop, network};
        DWORD woken = WaitForMultipleObjects(2, waits, FALSE, wait);
        if (woken == WAIT_OBJECT_0) {  // shut down: the next call finds out
            result = Readiness::kReady;
            break;
        }
        if (woken == WAIT_OBJECT_0 + 1) {
            WSANETWORKEVENTS events{};
            WSAEnumNetworkEvents(socket, network, &events);  // resets the event
            if (events.lNetworkEvents != 0) {
                result = Readiness::kReady;
                break;
            }
        } else if (woken != WAIT_TIMEOUT) {
            result = Readiness::kFailed;
            break;
        }
    }
    // Let go of the event before closing it; the socket stays non-blocking.
    WSAEventSelect(socket, nullptr, 0);
    WSACloseEvent(network);
    return result;
}

int32_t TcpSocket::Receive(void* destination, uint32_t length) {
    int bounded = length > uint32_t(INT32_MAX) ? INT32_MAX : int(length);
    return ::recv(Native(handle_), static_cast<char*>(destination), bounded, 0);
}

int32_t TcpSocket::ReceiveExact(void* destination, uint32_t length) {
    auto* bytes = static_cast<uint8_t*>(destination);
    uint32_t received = 0;
    while (received < length) {
        int32_t n = Receive(bytes + received, length - received);
        if (n <= 0) return n;
        received += static_cast<uint32_t>(n);
    }
    return static_cast<int32_t>(received);
}

int32_t TcpSocket::SendSome(const void* data, uint32_t length) {
    int bounded = length > uint32_t(INT32_MAX) ? INT32_MAX : int(length);
    return ::send(Native(handle_), static_cast<const char*>(data), bounded, 0);
}

int32_t TcpSocket::SendAll(const void* data, uint32_t length) {
    const auto* bytes = static_cast<const char*>(data);
    uint32_t sent = 0;
    while (sent < length) {
        uint32_t chunk = length - sent > uint32_t(INT32_MAX) ? uint32_t(INT32_MAX) : length - sent;
        int n = ::send(Native(handle_), bytes + sent, int(chunk), 0);
        if (n <= 0) return -1;
        sent += static_cast<uint32_t>(n);
    }
    return static_cast<int32_t>(sent);
}

// Accepted sockets stay blocking (their event selection forbids switching),
// so each send is bounded by the time the deadline leaves; a send cut by its
// time-out leaves the socket unusable, and the caller ends the connection.
int32_t TcpSocket::SendAllBefore(const void* data, uint32_t length, const Deadline& deadline) {
    const auto* bytes = static_cast<const char*>(data);
    uint32_t sent = 0;
    while (sent < length) {
        if (deadline.Passed()) return -1;
        DWORD timeout = std::max<DWORD>(1, deadline.RemainingMilliseconds());
        ::setsockopt(Native(handle_), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
        uint32_t chunk = length - sent > uint32_t(INT32_MAX) ? uint32_t(INT32_MAX) : length - sent;
        int n = ::send(Native(handle_), bytes + sent, int(chunk), 0);
        if (n <= 0) return -1;
        sent += static_cast<uint32_t>(n);
    }
    return static_cast<int32_t>(sent);
}

void TcpSocket::Shutdown() {
    if (!Valid()) return;
    SOCKET socket = Native(handle_);
    ::shutdown(socket, SD_BOTH);
    if (HANDLE stop = TheStopEvents().Of(socket)) SetEvent(stop);
    // A receive or send blocked in another thread ends with an error.
    CancelIoEx(reinterpret_cast<HANDLE>(socket), nullptr);
}

void TcpSocket::Close() {
    if (Valid()) {
        TheStopEvents().Forget(Native(handle_));
        ::closesocket(Native(handle_));
        handle_ = kInvalid;
    }
}

}  // namespace vantry::platform
