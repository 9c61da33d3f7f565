#include "net/opening_channel.h"

#include "log/log.h"
#include "net/record_mark.h"

namespace vantry::net {

namespace {
// The content type of a TLS handshake record, the first byte a TLS client sends.
constexpr uint8_t kHandshakeRecord = 0x16;
}  // namespace

OpeningChannel::OpeningChannel(platform::TcpSocket socket, const platform::SocketAddress& peer,
                               const TlsEndpoint& endpoint, TlsSession::Limits limits, Openings openings)
    : socket_(std::move(socket)), peer_(peer),
      peerText_("remoteIp:" + platform::DottedIpv4(peer.address) +
                ", remotePort:" + std::to_string(platform::NetworkToHost16(peer.port))),
      endpoint_(endpoint), limits_(limits), openings_(openings) {}

OpeningChannel::~OpeningChannel() = default;

bool OpeningChannel::TakeUpTo(uint32_t count, const platform::Deadline& deadline) {
    std::vector<uint8_t>& taken = taken_.Bytes();
    while (taken.size() < count) {
        if (ended_.load()) return false;
        const platform::Readiness ready = socket_.WaitReady(false, WaitMillisecondsUntil(deadline));
        if (ready == platform::Readiness::kFailed) return false;
        if (ready == platform::Readiness::kTimedOut) {
            if (deadline.Passed()) return false;
            continue;  // a wait cut to INT32_MAX milliseconds
        }
        const size_t had = taken.size();
        taken.resize(count);
        const int32_t n = socket_.Receive(taken.data() + had, uint32_t(count - had));
        taken.resize(had + size_t(n > 0 ? n : 0));
        if (n < 0 && platform::LastSocketCallWouldBlock()) continue;  // the socket is non-blocking by now
        if (n <= 0) return false;
    }
    return true;
}

OpeningChannel::Opening OpeningChannel::ReadOpening(const platform::Deadline& deadline, std::vector<uint8_t>* reply) {
    // A client silent until the limit, or gone, is the handshake's to refuse, as ever.
    if (!TakeUpTo(1, deadline)) return Opening::kTls;
    if (taken_.Bytes()[0] == kHandshakeRecord) return Opening::kTls;
    const IStartTlsProbe* probe = openings_.probe;
    if (probe == nullptr) return Opening::kClear;
    // Strict: one whole fragment of the probe's length, nothing read beyond it.
    if (!TakeUpTo(kMarkSize, deadline)) return Opening::kClear;
    if (ReadMark(taken_.Bytes().data()) != MarkOfWholeRecord(probe->BodyBytes())) return Opening::kClear;
    if (!TakeUpTo(kMarkSize + probe->BodyBytes(), deadline)) return Opening::kClear;
    *reply = probe->Answer(taken_.Bytes());
    return reply->empty() ? Opening::kClear : Opening::kProbe;
}

bool OpeningChannel::Choose(IRecordChannel& channel, CallerCheck caller) {
    caller_.store(caller);
    inner_.store(&channel);
    // A Shutdown that found no channel yet has ended the socket and set the flag.
    return !ended_.load();
}

bool OpeningChannel::Establish() {
    // The limit spans the whole opening: the look, the probe's reply and the handshake.
    const platform::Deadline deadline = platform::Deadline::After(limits_.handshakeMs);
    tls_ = std::make_unique<TlsSession>(std::make_unique<SocketTransport>(socket_, taken_), peer_, endpoint_, limits_);
    // The session is made before the look, as it was before the first byte.
    if (!Choose(*tls_, CallerCheck::kPinned) || !tls_->Prepare()) return false;
    std::vector<uint8_t> reply;
    Opening opening = ReadOpening(deadline, &reply);
    if (opening == Opening::kClear && deadline.Passed()) opening = Opening::kTls;  // it times out there, logged
    if (opening == Opening::kProbe) return StartTls(*tls_, reply, deadline);
    if (opening == Opening::kClear && openings_.servesClear) {
        log::Log("connection in clear, caller not verified, " + peerText_);
        socket_.SetNonBlocking(false);  // as a plain connection's
        clear_ = std::make_unique<PlainChannel>(socket_, limits_.sendMs, taken_);
        return Choose(*clear_, CallerCheck::kUnverified);
    }
    // The TLS 1.2 handshake from the first byte, as ever: a client that
    // opened with anything else fails it.
    return tls_->Handshake(TlsVersion::k12, deadline) && !ended_.load();
}

bool OpeningChannel::StartTls(TlsSession& tls, const std::vector<uint8_t>& reply, const platform::Deadline& deadline) {
    log::Log("rpc-with-tls probe, STARTTLS, " + peerText_);
    taken_.Consume();
    if (socket_.SendAllBefore(reply.data(), uint32_t(reply.size()), deadline) != int32_t(reply.size())) {
        log::Log("rpc-with-tls reply not taken, " + peerText_);
        return false;
    }
    if (!tls.Handshake(TlsVersion::k13, deadline)) return false;
    // The host is asked about the client once it is known who it is.
    if (openings_.pinnedVeto != nullptr && openings_.pinnedVeto(peer_) != 0) {
        log::Log("rpc-with-tls client refused by the host, " + peerText_);
        return false;
    }
    return !ended_.load();
}

int32_t OpeningChannel::ReceiveSome(uint8_t* destination, uint32_t length, const platform::Deadline& deadline) {
    IRecordChannel* inner = inner_.load();
    return inner == nullptr ? 0 : inner->ReceiveSome(destination, length, deadline);
}

bool OpeningChannel::WaitReadable(uint32_t milliseconds) {
    IRecordChannel* inner = inner_.load();
    return inner == nullptr || inner->WaitReadable(milliseconds);
}

bool OpeningChannel::Ended() const {
    IRecordChannel* inner = inner_.load();
    return ended_.load() || (inner != nullptr && inner->Ended());
}

void OpeningChannel::Send(const uint8_t* data, uint32_t length) {
    if (IRecordChannel* inner = inner_.load()) inner->Send(data, length);
}

void OpeningChannel::Shutdown() {
    ended_.store(true);
    socket_.Shutdown();
    if (IRecordChannel* inner = inner_.load()) inner->Shutdown();
}

}  // namespace vantry::net
