#include "net/tls_session.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <climits>

#include "log/log.h"
#include "platform/environment.h"
#include "security/certificate_store.h"

namespace vantry::net {

namespace {

constexpr uint64_t kInitOptions = OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS |
                                  OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS |
                                  OPENSSL_INIT_ENGINE_ALL_BUILTIN;

ITlsTransport* SocketOf(BIO* bio) { return static_cast<ITlsTransport*>(BIO_get_data(bio)); }

int BioWrite(BIO* bio, const char* data, int length) {
    BIO_clear_retry_flags(bio);
    int32_t n = SocketOf(bio)->SendSome(data, uint32_t(std::max(length, 0)));
    // The retry flag is what makes SSL_get_error answer SSL_ERROR_WANT_WRITE. Without it a full
    // socket would look like a broken one, and Run would return instead of waiting.
    if (n < 0 && SocketOf(bio)->LastCallWouldBlock()) BIO_set_retry_write(bio);
    return n;
}

int BioRead(BIO* bio, char* data, int length) {
    BIO_clear_retry_flags(bio);
    int32_t n = SocketOf(bio)->Receive(data, uint32_t(std::max(length, 0)));
    if (n < 0 && SocketOf(bio)->LastCallWouldBlock()) BIO_set_retry_read(bio);
    return n;
}

// OpenSSL flushes its BIO during the handshake and needs a success answer to go on. Nothing is
// buffered here, so there is no work behind that 1.
long BioControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int BioCreate(BIO* bio) {
    // OpenSSL refuses reads and writes on a BIO that is not marked initialised. The transport
    // pointer follows later, in Accept.
    BIO_set_init(bio, 1);
    return 1;
}

// Any certificate passes the handshake; the fingerprint check decides after it.
int AcceptAnyCertificate(int, X509_STORE_CTX*) { return 1; }

int64_t DeadlineAfter(uint32_t milliseconds) { return platform::MonotonicMilliseconds() + int64_t(milliseconds); }

}  // namespace

TlsEndpoint::TlsEndpoint(const security::CertificateStore& certificates) : certificates_(certificates) {
    method_ = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vantry socket");
    // A null method is not reported here; Accept finds it and refuses the connection.
    if (method_ == nullptr) return;
    BIO_meth_set_write(method_, BioWrite);
    BIO_meth_set_read(method_, BioRead);
    BIO_meth_set_ctrl(method_, BioControl);
    BIO_meth_set_create(method_, BioCreate);
}

TlsEndpoint::~TlsEndpoint() { BIO_meth_free(method_); }

const char* SslErrorName(int code) {
    // Indexed by the code itself, so the order must match OpenSSL's numbering: code 5 gives
    // SSL_ERROR_SYSCALL.
    static constexpr const char* kNames[] = {
        "SSL_ERROR_NONE",         "SSL_ERROR_SSL",           "SSL_ERROR_WANT_READ",
        "SSL_ERROR_WANT_WRITE",   "SSL_ERROR_WANT_X509_LOOKUP", "SSL_ERROR_SYSCALL",
        "SSL_ERROR_ZERO_RETURN",  "SSL_ERROR_WANT_CONNECT",  "SSL_ERROR_WANT_ACCEPT",
        "SSL_ERROR_WANT_ASYNC",   "SSL_ERROR_WANT_ASYNC_JOB", "SSL_ERROR_WANT_CLIENT_HELLO_CB"};
    if (code < 0 || size_t(code) >= std::size(kNames)) return "unknow";
    return kNames[code];
}

TlsSession::TlsSession(platform::TcpSocket socket, const platform::SocketAddress& peer, const TlsEndpoint& endpoint,
                       Limits limits)
    : TlsSession(std::make_unique<SocketTransport>(std::move(socket)), peer, endpoint, limits) {}

TlsSession::TlsSession(std::unique_ptr<ITlsTransport> transport, const platform::SocketAddress& peer,
                       const TlsEndpoint& endpoint, Limits limits)
    : socket_(std::move(transport)), ip_(platform::DottedIpv4(peer.address)),
      port_(platform::NetworkToHost16(peer.port)), endpoint_(endpoint), limits_(limits) {}

// Runs while socket_ still exists, which the closing alert needs because it is written through the
// BIO to that transport.
TlsSession::~TlsSession() { Uninit(); }

// The call is tried before the deadline is looked at, so even a deadline already passed gets one
// try, and data OpenSSL has at hand is still delivered. The deadline is an absolute time, so
// repeated tries share one limit instead of each starting a new one.
template <typename Call>
TlsSession::Outcome TlsSession::Run(Call call, int64_t deadline) {
    Outcome outcome;
    for (;;) {
        {
            std::lock_guard lock(sessionLock_);
            // SSL_get_error also looks at this thread's error queue, so an entry left by an
            // earlier call could turn a plain wish to wait into a failure. For the same reason it
            // must run on the same thread right after the call, before the lock is released.
            ERR_clear_error();
            outcome.result = call();
            // Taken at once, before later calls can replace the thread's last socket error.
            outcome.socketError = platform::LastSocketError();
            outcome.code = outcome.result > 0 ? SSL_ERROR_NONE : SSL_get_error(session_, outcome.result);
        }
        if (outcome.code != SSL_ERROR_WANT_READ && outcome.code != SSL_ERROR_WANT_WRITE) return outcome;
        int32_t wait = -1;
        if (deadline >= 0) {
            int64_t left = deadline - platform::MonotonicMilliseconds();
            if (left <= 0) {
                outcome.timedOut = true;
                return outcome;
            }
            wait = int32_t(std::min<int64_t>(left, INT32_MAX));
        }
        // The direction follows the code and not the kind of call, since a handshake both reads
        // and writes.
        platform::Readiness ready = socket_->WaitReady(outcome.code == SSL_ERROR_WANT_WRITE, wait);
        // The outcome keeps its WANT code with timedOut false, so callers treat this as a failure
        // and not as a time-out.
        if (ready == platform::Readiness::kFailed) return outcome;
        // On a time-out the next pass finds the deadline passed.
    }
}

std::string TlsSession::ErrorTail(const Outcome& outcome) {
    return ", code" + std::to_string(outcome.code) + ", winerr:" + std::to_string(outcome.socketError);
}

void TlsSession::Init() {
    log::Log("ssl server init");
    int result = OPENSSL_init_ssl(kInitOptions, nullptr);
    if (result != 1) log::Log("OPENSSL_init_ssl failed, ret:" + std::to_string(result));
}

bool TlsSession::CreateAsServer() {
    log::Log("ssl server CreateAsServer");
    context_ = SSL_CTX_new(TLS_server_method());
    if (context_ == nullptr) {
        log::Log("SSL_CTX_new failed");
        return false;
    }
    // Exactly TLS 1.2 (a session may be set to exactly 1.3 before its
    // handshake); no renegotiation, so a reply never waits on a read.
    SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(context_, TLS1_2_VERSION);
    SSL_CTX_set_options(context_, SSL_OP_NO_RENEGOTIATION);
    // Each receive takes what the socket holds, up to the read buffer,
    // instead of a record's 5-byte header and then its body.
    SSL_CTX_set_read_ahead(context_, 1);
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, AcceptAnyCertificate);
    // The pair read under one lock: an Init may put a kept one in its place meanwhile.
    const auto [certificate, key] = endpoint_.Certificates().Identity();
    if (SSL_CTX_use_certificate(context_, certificate) != 1) {
        log::Log("SSL_CTX_use_certificate failed");
    } else if (SSL_CTX_use_PrivateKey(context_, key) != 1) {
        log::Log("SSL_CTX_use_PrivateKey failed");
    }
    return true;
}

bool TlsSession::Open(const std::string& ip, uint16_t port) {
    log::Log("ssl accept in, remoteIp:" + ip + ", remotePort:" + std::to_string(port));
    BIO* bio = endpoint_.SocketMethod() == nullptr ? nullptr : BIO_new(endpoint_.SocketMethod());
    session_ = context_ == nullptr ? nullptr : SSL_new(context_);
    if (session_ == nullptr || bio == nullptr || !socket_->SetNonBlocking(true)) {
        BIO_free(bio);
        log::Log("SSL_new failed, remoteIp:" + ip + ", remotePort : " + std::to_string(port));
        return false;
    }
    BIO_set_data(bio, socket_.get());
    SSL_set_bio(session_, bio, bio);  // the session owns the BIO now
    return true;
}

int32_t TlsSession::Accept(TlsVersion version, const platform::Deadline& deadline) {
    const std::string& ip = ip_;
    const std::string peer = ", remotePort : " + std::to_string(port_);
    if (version == TlsVersion::k13) {
        // The RPC-with-TLS client (Linux's kernel through tlshd) hands the
        // socket to the kernel right after the handshake: nothing may follow
        // it, so no session tickets (a context of a connection's own could
        // not resume them anyway). Without a certificate the handshake
        // itself fails, so the client's daemon can say why.
        SSL_set_min_proto_version(session_, TLS1_3_VERSION);
        SSL_set_max_proto_version(session_, TLS1_3_VERSION);
        SSL_set_num_tickets(session_, 0);
        SSL_set_options(session_, SSL_OP_NO_TICKET);
        SSL_set_verify(session_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, AcceptAnyCertificate);
    }
    Outcome outcome = Run([this] { return SSL_accept(session_); }, DeadlineAfter(deadline.RemainingMilliseconds()));
    const int result = outcome.result, code = outcome.code;
    if (result >= 1) {
        log::Log("SSL_accept success, remoteIp:" + ip + peer);
        if (endpoint_.Certificates().VerifyPeerCertFingerprint(session_)) return 0;
        log::Log("verify fp failed, remoteIp:" + ip + peer);
        return 1;
    }
    if (outcome.timedOut)
        log::Log("ssl accept timed out, remoteIp:" + ip + peer + ", limit ms:" + std::to_string(limits_.handshakeMs));
    log::Log("ssl accept failed, remoteIp:" + ip + ", ret:" + std::to_string(result) + ", code : " +
             std::to_string(code) + ", ssl err : " + SslErrorName(code) + ", winerr : " +
             std::to_string(outcome.socketError));
    return 1;
}

TlsSession::Outcome TlsSession::Read(uint8_t* destination, uint32_t wanted, int64_t deadline, int32_t* count) {
    *count = 0;
    // With a deadline of now or earlier, Run makes a single try. Finding nothing is then the
    // expected answer and is not logged, while real errors still are.
    const bool onlyTry = deadline >= 0 && deadline <= platform::MonotonicMilliseconds();
    Outcome outcome = Run(
        [&] { return SSL_read(session_, destination, int(std::min<uint32_t>(wanted, INT32_MAX))); }, deadline);
    // A look whether bytes are there finds none quietly.
    if (outcome.result <= 0 && !(onlyTry && outcome.timedOut)) {
        log::Log("ssl recv ,read ret:" + std::to_string(outcome.result) + ErrorTail(outcome));
        return outcome;
    }
    *count = outcome.result;
    return outcome;
}

int32_t TlsSession::Write(const uint8_t* data, int32_t length) {
    // OpenSSL requires a repeated SSL_write to get the same buffer and length, which the lambda
    // ensures. Partial writes are not enabled, so a positive result means the whole length was
    // taken. With sendMs 5000, all tries together get 5 seconds.
    Outcome outcome = Run([&] { return SSL_write(session_, data, length); }, DeadlineAfter(limits_.sendMs));
    if (outcome.result <= 0)
        log::Log("ssl write, len:" + std::to_string(uint32_t(length)) + ", ret:" + std::to_string(outcome.result) +
                 ErrorTail(outcome));
    return outcome.result;
}

void TlsSession::Uninit() {
    // Both pointers are cleared after freeing, so Establish can call this on a fresh session and
    // the destructor can call it again.
    if (session_ != nullptr) {
        SSL_shutdown(session_);  // sends the closing alert; the answer is not awaited
        SSL_free(session_);
        session_ = nullptr;
    }
    SSL_CTX_free(context_);
    context_ = nullptr;
    log::Log("ssl server uninit");
}

bool TlsSession::Prepare() {
    Uninit();  // the fresh session is released first, as at every set-up
    Init();
    return CreateAsServer() && Open(ip_, port_);
}

bool TlsSession::Handshake(TlsVersion version, const platform::Deadline& deadline) {
    return Accept(version, deadline) == 0;
}

bool TlsSession::Establish() {
    return Prepare() && Handshake(TlsVersion::k12, platform::Deadline::After(limits_.handshakeMs));
}

int32_t TlsSession::ReceiveSome(uint8_t* destination, uint32_t length, const platform::Deadline& deadline) {
    if (ended_.load()) return 0;
    if (length == 0) return 0;
    // Turns the channel's deadline into Run's form: -1 for no limit, otherwise a point on the
    // monotonic clock. One already passed becomes the current time, which still allows one try.
    const int64_t until = deadline.IsNever() ? -1 : DeadlineAfter(deadline.RemainingMilliseconds());
    // One SSL_read gives at most one TLS record's plaintext, whatever is asked.
    int32_t count = 0;
    Outcome outcome = Read(destination, length, until, &count);
    // The code is tested before the count, because a quiet try that timed out leaves SSL_read's
    // negative result in count. Failures other than a time-out read as a closed channel.
    if (outcome.code != SSL_ERROR_NONE) return outcome.timedOut ? kReceiveTimedOut : 0;
    return count;
}

void TlsSession::Shutdown() {
    // Set before the socket is shut down, so a thread woken by that already sees the channel as
    // ended.
    ended_.store(true);
    socket_->Shutdown();
}

bool TlsSession::WaitReadable(uint32_t milliseconds) {
    // Bytes read ahead from the socket but not yet decrypted count too: the
    // socket may have nothing more to say while they wait.
    {
        std::lock_guard lock(sessionLock_);
        // If one receive took in two TLS records and SSL_read returned the first, the second sits
        // inside OpenSSL and polling the socket alone could miss it.
        if (session_ != nullptr && SSL_has_pending(session_) == 1) return true;
    }
    // The cap keeps large values from turning negative in the cast: 0xFFFFFFFF would become -1. A
    // failed wait counts as readable, so the next receive meets the error.
    return socket_->WaitReady(false, int32_t(std::min<uint32_t>(milliseconds, INT32_MAX))) !=
           platform::Readiness::kTimedOut;
}

void TlsSession::Send(const uint8_t* data, uint32_t length) {
    // A peer that does not take its reply in time is cut off.
    if (Write(data, int32_t(length)) != int32_t(length)) Shutdown();
}

}  // namespace vantry::net
