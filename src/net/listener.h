// A listening TCP socket and its accept thread. Every accepted client
// becomes a ClientConnection served by a thread of its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "net/bind_address.h"
#include "net/connection_set.h"
#include "net/opening_channel.h"
#include "net/tls_session.h"
#include "net/connection.h"
#include "platform/sockets.h"
#include "platform/threads.h"

namespace vantry::net {

// A listening socket of one program: accepts clients and starts their connections.
class Listener {
public:
    Listener(ConnectionSet& connections, BindAddress& bindAddress);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Opens the listener on the port and starts its accept thread; false
    // when the socket cannot be created, bound or put to listening.
    bool Start(uint16_t port);
    // Stops accepting and waits for the accept thread. Accepted connections
    // go on serving.
    void Close();

    void SetObserver(RecordHandler* observer) { observer_.store(observer); }
    // Asked for every accepted client (non-zero refuses it).
    void SetVetoHook(VetoHook hook) { veto_.store(hook); }
    // Asked for a client that opened with the RPC-with-TLS probe, once its
    // TLS session has pinned its peer.
    void SetPinnedVetoHook(VetoHook hook) { pinnedVeto_.store(hook); }
    bool Running() const { return !stopped_.load(); }
    // How long a client may take to receive one whole reply (default 30 s);
    // a client that is slower is cut off.
    void SetSendTimeout(uint32_t milliseconds) { sendTimeoutMs_.store(milliseconds); }
    // Serves clients inside TLS sessions made with endpoint (none: plain TCP).
    void SetTls(const TlsEndpoint* endpoint) { tls_.store(endpoint); }
    // With TLS on: the probe a client may open with to have TLS 1.3 (none:
    // only TLS 1.2 from the first byte), and whether a client that opens
    // with neither is served in clear, its caller unverified (else refused).
    void SetStartTls(const IStartTlsProbe* probe) { probe_.store(probe); }
    void SetClearOpenings(bool served) { servesClear_.store(served); }
    // Whether the last successful Start could start the accept thread.
    bool AcceptThreadStarted() const { return acceptThreadStarted_; }
    uint16_t Port() const { return port_; }
    // Blocks until the accept thread of the current run has ended.
    void WaitForAcceptThread();

private:
    void AcceptLoop();
    void AttachClient(platform::TcpSocket client, const platform::SocketAddress& peer, ConnectionSlot slot);

    ConnectionSet& connections_;
    BindAddress& bindAddress_;
    std::atomic<VetoHook> veto_{nullptr};
    std::atomic<VetoHook> pinnedVeto_{nullptr};
    uint16_t port_ = 0;
    platform::TcpSocket socket_;
    std::atomic<bool> stopped_{true};
    std::atomic<RecordHandler*> observer_{nullptr};
    std::atomic<uint32_t> sendTimeoutMs_{30000};
    std::atomic<const TlsEndpoint*> tls_{nullptr};
    std::atomic<const IStartTlsProbe*> probe_{nullptr};
    std::atomic<bool> servesClear_{false};
    platform::Thread acceptThread_;

    bool acceptThreadStarted_ = false;
    std::mutex lifecycleMutex_;  // serialises Start and Close
    std::mutex acceptMutex_;     // guards acceptRunning_
    std::condition_variable acceptEnded_;
    bool acceptRunning_ = false;
};

}  // namespace vantry::net
