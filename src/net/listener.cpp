#include "net/listener.h"

#include "net/client_connection.h"
#include "net/record_channel.h"

#include <new>

#include "log/log.h"

namespace vantry::net {

namespace {
// While the process is out of descriptors an immediate retry would spin.
constexpr uint32_t kOutOfDescriptorsBackoffMs = 100;
}  // namespace

Listener::Listener(ConnectionSet& connections, BindAddress& bindAddress)
    : connections_(connections), bindAddress_(bindAddress) {}

Listener::~Listener() { Close(); }

bool Listener::Start(uint16_t port) {
    Close();
    std::lock_guard lifecycle(lifecycleMutex_);
    port_ = port;
    platform::TcpSocket socket = platform::TcpSocket::Create();
    if (!socket.Valid()) return false;

    platform::SocketAddress local;
    local.port = platform::HostToNetwork16(port);
    std::string text = bindAddress_.Current();
    if (!platform::ParseDottedIpv4(text.c_str(), &local.address)) {
        local.address = 0;  // the any address; later listeners use the SetSvrIP text
        bindAddress_.FallBackToSvrIp();
    }
    socket.AllowRebindAfterClose();  // a restarted server gets its ports back at once
    if (!socket.Bind(local) || !socket.Listen(connections_.Limits().listenBacklog)) return false;

    socket_ = std::move(socket);
    stopped_.store(false);
    {
        std::lock_guard lock(acceptMutex_);
        acceptRunning_ = true;
    }
    acceptThreadStarted_ = acceptThread_.Start([this] { AcceptLoop(); });
    if (!acceptThreadStarted_) {
        std::lock_guard lock(acceptMutex_);
        acceptRunning_ = false;
    }
    return true;
}

void Listener::WaitForAcceptThread() {
    std::unique_lock lock(acceptMutex_);
    acceptEnded_.wait(lock, [this] { return !acceptRunning_; });
}

void Listener::Close() {
    SetVetoHook(nullptr);
    SetPinnedVetoHook(nullptr);
    std::lock_guard lifecycle(lifecycleMutex_);
    if (stopped_.exchange(true)) return;
    socket_.Shutdown();  // wakes the accept thread; the handle stays ours until it has ended
    acceptThread_.Join();
    socket_.Close();
}

void Listener::AcceptLoop() {
    while (!stopped_.load()) {
        platform::SocketAddress peer;
        platform::AcceptFailure failure = platform::AcceptFailure::kNone;
        platform::TcpSocket client = socket_.Accept(&peer, &failure);
        if (!client.Valid()) {
            if (failure == platform::AcceptFailure::kOutOfDescriptors && !stopped_.load())
                platform::SleepMilliseconds(kOutOfDescriptorsBackoffMs);
            continue;
        }
        // The limits come before the host is asked: a client that cannot be
        // served is not announced. Closing the socket refuses the client.
        ConnectionSlot slot = connections_.Reserve(peer);
        if (!slot) continue;
        VetoHook veto = veto_.load();
        if (veto != nullptr && veto(peer) != 0) continue;
        AttachClient(std::move(client), peer, std::move(slot));
    }
    std::lock_guard lock(acceptMutex_);
    acceptRunning_ = false;
    acceptEnded_.notify_all();
}

void Listener::AttachClient(platform::TcpSocket client, const platform::SocketAddress& peer,
                                ConnectionSlot slot) {
    RecordHandler* observer = observer_.load();
    if (observer == nullptr) return;
    client.SetNoDelay();  // replies are written whole; holding one back only waits for the peer's ACK
    const TransportLimits& limits = connections_.Limits();
    // The handshake limit bounds the time a client takes to show that it
    // may be served: the TLS handshake with its certificate check or, with
    // nothing to check there, the first whole record.
    ClientConnection::Bounds bounds{connections_.RecordMemory(), limits.idleMilliseconds};
    bounds.callsInFlight = limits.callsInFlight;
    // Without TLS, or in clear while it is on, the first record has this limit.
    bounds.firstRecordMilliseconds = limits.handshakeMilliseconds;
    std::unique_ptr<IRecordChannel> channel;
    if (const TlsEndpoint* tls = tls_.load()) {
        // The opening and the handshake run on the connection's thread,
        // bounded, so no client can hold up the accepts of this port.
        channel = std::make_unique<OpeningChannel>(
            std::move(client), peer, *tls, TlsSession::Limits{limits.handshakeMilliseconds, sendTimeoutMs_.load()},
            OpeningChannel::Openings{probe_.load(), servesClear_.load(), pinnedVeto_.load()});
    } else {
        channel = std::make_unique<PlainChannel>(std::move(client), sendTimeoutMs_.load());
        bounds.shownByFirstRecord = true;
    }
    std::unique_ptr<ClientConnection> connection;
    try {
        connection = std::make_unique<ClientConnection>(std::move(channel), *observer, peer, bounds);
    } catch (const std::bad_alloc&) {
        log::Log("connection refused, no memory for its buffers, remoteIp:" + platform::DottedIpv4(peer.address));
        return;
    }
    connections_.Launch(std::move(connection), std::move(slot));
}

}  // namespace vantry::net
