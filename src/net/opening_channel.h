// The channel of a connection to a listener whose TLS is on. How it is
// served follows from what the client opens with, looked at on the
// connection's own thread within the handshake limit:
//  - a TLS handshake record: TLS 1.2 from the first byte, as ever;
//  - the RPC-with-TLS probe (IStartTlsProbe), read whole and nothing
//    beyond it: its reply in clear, then TLS 1.3 on the same socket, the
//    peer pinned as in TLS 1.2, then the host's veto (pinned veto);
//  - anything else: served in clear with its caller unverified where the
//    listener allows it (MOUNT's), else handed to the TLS 1.2 handshake,
//    which refuses it as ever.
// What the look took in goes to the channel chosen first, so no byte of the
// client's is lost or read twice.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/record_channel.h"
#include "net/start_tls.h"
#include "net/tls_session.h"
#include "platform/sockets.h"

namespace vantry::net {

// Asked for a client; non-zero refuses it.
using VetoHook = int32_t (*)(const platform::SocketAddress& peer);

class OpeningChannel final : public IRecordChannel {
public:
    struct Openings {
        const IStartTlsProbe* probe = nullptr;  // none: the probe is not taken
        bool servesClear = false;
        VetoHook pinnedVeto = nullptr;  // asked once a probe's session has pinned its peer
    };
    OpeningChannel(platform::TcpSocket socket, const platform::SocketAddress& peer, const TlsEndpoint& endpoint,
                   TlsSession::Limits limits, Openings openings);
    ~OpeningChannel() override;
    OpeningChannel(const OpeningChannel&) = delete;
    OpeningChannel& operator=(const OpeningChannel&) = delete;

    bool Establish() override;
    int32_t ReceiveSome(uint8_t* destination, uint32_t length, const platform::Deadline& deadline) override;
    bool WaitReadable(uint32_t milliseconds) override;
    bool Ended() const override;
    void Send(const uint8_t* data, uint32_t length) override;
    // From any thread, at any time: also during the opening.
    void Shutdown() override;
    CallerCheck Caller() const override { return caller_.load(); }

private:
    enum class Opening { kTls, kProbe, kClear };
    // Looks at the opening, taking what it reads into taken_; *reply the
    // probe's answer when it was the probe.
    Opening ReadOpening(const platform::Deadline& deadline, std::vector<uint8_t>* reply);
    // Takes bytes until taken_ holds count (never more); false when the
    // client closed, the socket failed or the deadline passed first.
    bool TakeUpTo(uint32_t count, const platform::Deadline& deadline);
    bool StartTls(TlsSession& tls, const std::vector<uint8_t>& reply, const platform::Deadline& deadline);
    // The channel chosen; true while nothing has ended it meanwhile.
    bool Choose(IRecordChannel& channel, CallerCheck caller);

    platform::TcpSocket socket_;  // lent to the channel chosen; declared before it, so it outlives it
    TakenBytes taken_;            // what the look took in, handed out first by the channel chosen
    platform::SocketAddress peer_;
    std::string peerText_;
    const TlsEndpoint& endpoint_;
    TlsSession::Limits limits_;
    Openings openings_;
    // Made on the connection's thread, kept to the end (another thread's
    // Shutdown may be in either while the choice is made).
    std::unique_ptr<TlsSession> tls_;
    std::unique_ptr<PlainChannel> clear_;
    std::atomic<IRecordChannel*> inner_{nullptr};  // the one chosen
    std::atomic<CallerCheck> caller_{CallerCheck::kPinned};
    std::atomic<bool> ended_{false};
};

}  // namespace vantry::net
