// A minimal ONC RPC over TCP client for tests: builds calls, sends them in
// chosen pieces, and reads whole reply records. Tests may use OS headers.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

#include "support/windows_header.h"
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace vantry::test {

// The few calls that differ between Winsock and POSIX sockets.
#ifdef _WIN32
using SocketFd = SOCKET;
constexpr SocketFd kNoSocket = INVALID_SOCKET;
constexpr int kNoSignal = 0;
using socklen_t = int;
// The test process's own Winsock start; the library counts its own.
inline const bool kWinsockStarted = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}();
inline void CloseSocket(SocketFd fd) { ::closesocket(fd); }
inline int PollIn(SocketFd fd, int timeoutMs) {
    WSAPOLLFD p{fd, POLLRDNORM, 0};
    return ::WSAPoll(&p, 1, timeoutMs);
}
#else
using SocketFd = int;
constexpr SocketFd kNoSocket = -1;
constexpr int kNoSignal = MSG_NOSIGNAL;
inline void CloseSocket(SocketFd fd) { ::close(fd); }
inline int PollIn(SocketFd fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs);
}
#endif

class XdrWriter {
public:
    XdrWriter& U32(uint32_t v) {
        for (int i = 3; i >= 0; --i) bytes.push_back(uint8_t(v >> (8 * i)));
        return *this;
    }
    XdrWriter& U64(uint64_t v) { return U32(uint32_t(v >> 32)).U32(uint32_t(v)); }
    XdrWriter& Opaque(const void* data, uint32_t n) {
        U32(n);
        Raw(data, n);
        while (bytes.size() % 4) bytes.push_back(0);
        return *this;
    }
    XdrWriter& String(const std::string& s) { return Opaque(s.data(), uint32_t(s.size())); }
    XdrWriter& Raw(const void* data, size_t n) {
        auto* p = static_cast<const uint8_t*>(data);
        bytes.insert(bytes.end(), p, p + n);
        return *this;
    }
    std::vector<uint8_t> bytes;
};

class XdrReader {
public:
    explicit XdrReader(std::vector<uint8_t> data, size_t start = 0) : bytes(std::move(data)), pos(start) {}
    uint32_t U32() {
        if (pos + 4 > bytes.size()) { ok = false; pos = bytes.size(); return 0; }
        uint32_t v = (uint32_t(bytes[pos]) << 24) | (uint32_t(bytes[pos + 1]) << 16) |
                     (uint32_t(bytes[pos + 2]) << 8) | bytes[pos + 3];
        pos += 4;
        return v;
    }
    uint64_t U64() { uint64_t hi = U32(); return (hi << 32) | U32(); }
    std::vector<uint8_t> Fixed(size_t n) {
        if (pos + n > bytes.size()) { ok = false; pos = bytes.size(); return {}; }
        std::vector<uint8_t> out(bytes.begin() + long(pos), bytes.begin() + long(pos + n));
        pos += n;
        return out;
    }
    std::vector<uint8_t> Opaque() {
        uint32_t n = U32();
        auto out = Fixed(n);
        pos = std::min(bytes.size(), pos + (4 - n % 4) % 4);
        return out;
    }
    std::string String() { auto v = Opaque(); return std::string(v.begin(), v.end()); }
    size_t Remaining() const { return bytes.size() - pos; }
    std::vector<uint8_t> bytes;
    size_t pos = 0;
    bool ok = true;
};

// Record mark + call header (AUTH_UNIX credential by default, empty verifier) + arguments.
inline std::vector<uint8_t> MakeCall(uint32_t xid, uint32_t program, uint32_t version, uint32_t procedure,
                                     const std::vector<uint8_t>& arguments = {}, uint32_t credentialFlavor = 1) {
    XdrWriter w;
    w.U32(0).U32(xid).U32(0).U32(2).U32(program).U32(version).U32(procedure);
    if (credentialFlavor == 1) {
        XdrWriter cred;
        cred.U32(0).String("test").U32(0).U32(0).U32(0);  // stamp, machine, uid, gid, no groups
        w.U32(1).Opaque(cred.bytes.data(), uint32_t(cred.bytes.size()));
    } else {
        w.U32(credentialFlavor).U32(0);
    }
    w.U32(0).U32(0);
    w.Raw(arguments.data(), arguments.size());
    uint32_t mark = 0x80000000u | uint32_t(w.bytes.size() - 4);
    for (int i = 0; i < 4; ++i) w.bytes[size_t(i)] = uint8_t(mark >> (24 - 8 * i));
    return w.bytes;
}

// A whole record (one fragment, mark included) sent as several fragments:
// the body cut at the given lengths, the last fragment taking what is left;
// only that one has the last-fragment bit.
inline std::vector<uint8_t> InFragments(const std::vector<uint8_t>& record, const std::vector<uint32_t>& lengths) {
    XdrWriter out;
    size_t at = 4;
    for (size_t i = 0; i <= lengths.size(); ++i) {
        const bool last = i == lengths.size();
        const size_t length = last ? record.size() - at : std::min<size_t>(lengths[i], record.size() - at);
        out.U32((last ? 0x80000000u : 0u) | uint32_t(length));
        out.Raw(record.data() + at, length);
        at += length;
    }
    return out.bytes;
}

// The parsed parts of an accepted reply.
struct Reply {
    uint32_t mark = 0, xid = 0, messageType = 0, replyStatus = 0;
    uint32_t verifierFlavor = 0, verifierLength = 0, acceptStatus = 0;
    std::vector<uint8_t> raw;   // the whole record, mark included
    XdrReader Body() const { return XdrReader(raw, 28); }
};

inline Reply ParseReply(std::vector<uint8_t> raw) {
    Reply r;
    XdrReader in(raw);
    r.mark = in.U32(); r.xid = in.U32(); r.messageType = in.U32(); r.replyStatus = in.U32();
    r.verifierFlavor = in.U32(); r.verifierLength = in.U32(); r.acceptStatus = in.U32();
    r.raw = std::move(raw);
    return r;
}

class RpcClient {
public:
    RpcClient() = default;
    explicit RpcClient(uint16_t port) { Connect(port); }
    ~RpcClient() { Close(); }
    RpcClient(const RpcClient&) = delete;
    RpcClient& operator=(const RpcClient&) = delete;

    // From sourceAddress (a loopback address such as 127.0.0.2) when one is given.
    bool Connect(uint16_t port, const char* sourceAddress = nullptr) {
        Close();
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
        if (sourceAddress != nullptr) {
            sockaddr_in source{};
            source.sin_family = AF_INET;
            if (::inet_pton(AF_INET, sourceAddress, &source.sin_addr) != 1 ||
                ::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0)
                return false;
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    void Close() {
        if (fd_ != kNoSocket) CloseSocket(fd_);
        fd_ = kNoSocket;
    }
    bool Send(const std::vector<uint8_t>& bytes) { return Send(bytes.data(), bytes.size()); }
    bool Send(const uint8_t* data, size_t n) {
        while (n > 0) {
            auto k = ::send(fd_, reinterpret_cast<const char*>(data), int(n), kNoSignal);
            if (k <= 0) return false;
            data += k;
            n -= size_t(k);
        }
        return true;
    }
    // One whole reply record, or none when the server closes or says nothing in time.
    std::optional<std::vector<uint8_t>> ReceiveRecord(int timeoutMs = 5000) {
        std::vector<uint8_t> mark(4);
        if (!ReceiveExact(mark.data(), 4, timeoutMs)) return std::nullopt;
        uint32_t m = (uint32_t(mark[0]) << 24) | (uint32_t(mark[1]) << 16) | (uint32_t(mark[2]) << 8) | mark[3];
        uint32_t length = m & 0x7FFFFFFF;
        std::vector<uint8_t> record(4 + size_t(length));
        std::memcpy(record.data(), mark.data(), 4);
        if (!ReceiveExact(record.data() + 4, length, timeoutMs)) return std::nullopt;
        return record;
    }
    std::optional<Reply> Call(const std::vector<uint8_t>& call, int timeoutMs = 5000) {
        if (!Send(call)) return std::nullopt;
        auto record = ReceiveRecord(timeoutMs);
        if (!record) return std::nullopt;
        return ParseReply(std::move(*record));
    }
    // True when the server has closed the connection (reads end of stream).
    bool ClosedByPeer(int timeoutMs = 5000) {
        char byte;
        if (PollIn(fd_, timeoutMs) <= 0) return false;
        return ::recv(fd_, &byte, 1, 0) <= 0;
    }
    SocketFd fd() const { return fd_; }
    // What the server sends until it closes (or is silent for timeoutMs).
    std::vector<uint8_t> ReceiveUntilClosed(int timeoutMs = 10000) {
        std::vector<uint8_t> bytes;
        char buffer[4096];
        while (PollIn(fd_, timeoutMs) > 0) {
            auto k = ::recv(fd_, buffer, int(sizeof buffer), 0);
            if (k <= 0) break;
            bytes.insert(bytes.end(), buffer, buffer + k);
        }
        return bytes;
    }
    bool ReceiveExact(uint8_t* dst, size_t n, int timeoutMs) {
        while (n > 0) {
            if (PollIn(fd_, timeoutMs) <= 0) return false;
            auto k = ::recv(fd_, reinterpret_cast<char*>(dst), int(n), 0);
            if (k <= 0) return false;
            dst += k;
            n -= size_t(k);
        }
        return true;
    }

private:
    SocketFd fd_ = kNoSocket;
};

// Holds a TCP port for the lifetime of the object, so that a server cannot
// have it: listening on loopback or on the any address. It binds with
// SO_REUSEADDR so that connections an earlier test's server closed (now in
// TIME_WAIT on that port) do not stop it, and it listens, so that a socket
// that allows rebinding still cannot share the port.
class HeldPort {
public:
    enum class How { kListenOnLoopback, kListenOnAny };
    HeldPort(uint16_t port, How how) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = how == How::kListenOnLoopback ? htonl(INADDR_LOOPBACK) : htonl(INADDR_ANY);
        held_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 1) == 0;
        socklen_t length = sizeof a;
        if (held_ && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) == 0) port_ = ntohs(a.sin_port);
    }
    // Holds a port the system finds free, bound at once: no other process
    // can take it between finding and holding.
    explicit HeldPort(How how) : HeldPort(0, how) {}
    ~HeldPort() { Release(); }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    // False when something else holds the port already.
    bool Held() const { return held_; }
    uint16_t Port() const { return port_; }
    void Release() {
        if (fd_ != kNoSocket) CloseSocket(fd_);
        fd_ = kNoSocket;
    }

private:
    SocketFd fd_;
    bool held_ = false;
    uint16_t port_ = 0;
};

// A port that is free on the any address right now.
inline uint16_t FreePort() {
    SocketFd fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    CloseSocket(fd);
    return ntohs(a.sin_port);
}

}  // namespace vantry::test
