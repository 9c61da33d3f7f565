// TLS peers for tests: a client key and certificate made with the openssl
// command (as a user would make them), and a small libssl client that
// chooses where its TLS records begin and end.
#pragma once

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#ifndef _WIN32
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#endif

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "support/rpc_client.h"
#include "support/temp_folder.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace vantry::test {

#ifndef _WIN32
inline std::string CommandOutput(const std::string& command) {
    std::string output;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    pclose(pipe);
    return output;
}

// A program in the background, ended with SIGTERM when the object ends.
class Background {
public:
    explicit Background(std::vector<std::string> arguments) {
        std::vector<char*> argv;
        for (std::string& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    }
    ~Background() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

private:
    pid_t pid_ = -1;
};

// Whether something listens on the loopback TCP port, waiting up to 60 s
// (generous for a loaded machine; it returns once the port listens).
inline bool WaitUntilListening(uint16_t port) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
        if (CommandOutput("ss -Htln sport = :" + std::to_string(port)).find("LISTEN") != std::string::npos)
            return true;
        usleep(25000);
    }
    return false;
}
#endif

// A client identity: key.pem and cert.pem in a folder of its own, and the
// certificate's fingerprint as openssl prints it and in the library's form.
// Made with the openssl command, as a user would make them; the Windows
// test run has no openssl command, so there libcrypto makes the same kind
// (RSA 2048, self-signed with SHA-256).
class ClientIdentity {
public:
    ClientIdentity() : folder_("vantry-client-id-") {
#ifndef _WIN32
        CommandOutput("openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 -subj /CN=vantry-test-client -keyout " +
                      KeyPath() + " -out " + CertPath());
        std::string printed = CommandOutput("openssl x509 -noout -fingerprint -sha256 -in " + CertPath());
        size_t at = printed.find('=');
        if (at != std::string::npos) colonForm_ = printed.substr(at + 1, 95);
#else
        colonForm_ = MakeWithLibcrypto();
#endif
        for (char c : colonForm_)
            if (c != ':') plainForm_ += char(std::tolower(static_cast<unsigned char>(c)));
    }
    std::string KeyPath() const { return folder_.Text() + "/key.pem"; }
    std::string CertPath() const { return folder_.Text() + "/cert.pem"; }
    // "AB:CD:...", as `openssl x509 -fingerprint -sha256` prints it.
    const std::string& ColonForm() const { return colonForm_; }
    // 64 lower-case hex digits, the library's own form.
    const std::string& Fingerprint() const { return plainForm_; }

private:
#ifdef _WIN32
    // Writes the key and certificate; the colon form of the fingerprint, or
    // an empty text when something failed.
    std::string MakeWithLibcrypto() const {
        EVP_PKEY* key = EVP_RSA_gen(2048);
        X509* cert = X509_new();
        std::string colon;
        if (key != nullptr && cert != nullptr) {
            X509_set_version(cert, 2);
            ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
            X509_gmtime_adj(X509_getm_notBefore(cert), 0);
            X509_gmtime_adj(X509_getm_notAfter(cert), 2L * 24 * 3600);
            X509_set_pubkey(cert, key);
            X509_NAME* name = X509_get_subject_name(cert);
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>("vantry-test-client"), -1, -1, 0);
            X509_set_issuer_name(cert, name);
            unsigned char digest[EVP_MAX_MD_SIZE];
            unsigned int length = 0;
            FILE* keyFile = std::fopen(KeyPath().c_str(), "wb");
            FILE* certFile = std::fopen(CertPath().c_str(), "wb");
            bool written = keyFile != nullptr && certFile != nullptr && X509_sign(cert, key, EVP_sha256()) > 0 &&
                           PEM_write_PrivateKey(keyFile, key, nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
                           PEM_write_X509(certFile, cert) == 1 && X509_digest(cert, EVP_sha256(), digest, &length) == 1;
            if (keyFile != nullptr) std::fclose(keyFile);
            if (certFile != nullptr) std::fclose(certFile);
            static constexpr char kHex[] = "0123456789ABCDEF";
            for (unsigned int i = 0; written && i < length; ++i) {
                if (i > 0) colon += ':';
                colon += kHex[digest[i] >> 4];
                colon += kHex[digest[i] & 0xF];
            }
        }
        X509_free(cert);
        EVP_PKEY_free(key);
        return colon;
    }
#endif

    TempFolder folder_;
    std::string colonForm_, plainForm_;
};

// The ClientHello a real TLS client opens with, made in memory.
inline std::vector<uint8_t> ClientHello() {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_set_connect_state(ssl);
    SSL_do_handshake(ssl);  // wants the server's answer: the hello is in `out`
    std::vector<uint8_t> hello(size_t(BIO_ctrl_pending(out)));
    BIO_read(out, hello.data(), int(hello.size()));
    SSL_free(ssl);
    SSL_CTX_free(context);
    return hello;
}

// A blocking libssl client; every Write is one SSL_write, so one TLS record
// for up to 16 KiB.
class TlsClient {
public:
    TlsClient() = default;
    ~TlsClient() { Close(); }
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    // Connects and completes the handshake with the identity (or none).
    bool Connect(uint16_t port, const ClientIdentity* identity) {
        return tcp_.Connect(port) && Handshake(identity);
    }
    // As Linux's kernel client asks for TLS (RFC 9289): connects, sends
    // probe (in clear) and takes the 36 bytes of its reply into *reply;
    // then the handshake. False when the reply does not come whole.
    bool ConnectAfterProbe(uint16_t port, const std::vector<uint8_t>& probe, std::vector<uint8_t>* reply) {
        reply->assign(36, 0);
        return tcp_.Connect(port) && tcp_.Send(probe) && tcp_.ReceiveExact(reply->data(), reply->size(), 10000);
    }
    // The handshake on the connection made, with the identity (or none),
    // in exactly version when one is given.
    bool Handshake(const ClientIdentity* identity, int version = 0) {
#ifndef _WIN32
        // libssl writes with write(): a server that closes while a write is
        // under way must fail that write, not end the test process.
        std::signal(SIGPIPE, SIG_IGN);
#endif
        context_ = SSL_CTX_new(TLS_client_method());
        if (context_ == nullptr) return false;
        if (version != 0 &&
            (SSL_CTX_set_min_proto_version(context_, version) != 1 || SSL_CTX_set_max_proto_version(context_, version) != 1))
            return false;
        if (identity != nullptr &&
            (SSL_CTX_use_certificate_file(context_, identity->CertPath().c_str(), SSL_FILETYPE_PEM) != 1 ||
             SSL_CTX_use_PrivateKey_file(context_, identity->KeyPath().c_str(), SSL_FILETYPE_PEM) != 1))
            return false;
        // A server that says nothing fails the test instead of hanging it.
#ifdef _WIN32
        DWORD limit = 10000;
#else
        timeval limit{10, 0};
#endif
        ::setsockopt(tcp_.fd(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
        session_ = SSL_new(context_);
        SSL_set_fd(session_, tcp_.fd());
        return SSL_connect(session_) == 1;
    }
    // The version the handshake agreed on.
    int Version() const { return session_ == nullptr ? 0 : SSL_version(session_); }
    bool Write(const std::vector<uint8_t>& bytes) {
        return SSL_write(session_, bytes.data(), int(bytes.size())) == int(bytes.size());
    }
    // One whole reply record, or none when the server closes or fails.
    std::optional<std::vector<uint8_t>> ReadRecord() {
        std::vector<uint8_t> record(4);
        if (!ReadExact(record.data(), 4)) return std::nullopt;
        uint32_t length = (uint32_t(record[0] & 0x7F) << 24) | (uint32_t(record[1]) << 16) |
                          (uint32_t(record[2]) << 8) | record[3];
        record.resize(4 + size_t(length));
        if (!ReadExact(record.data() + 4, length)) return std::nullopt;
        return record;
    }
    // True when the server ends the session without sending data.
    bool ClosedByServer() {
        uint8_t byte;
        return SSL_read(session_, &byte, 1) <= 0;
    }
    void Close() {
        if (session_ != nullptr) SSL_free(session_);
        if (context_ != nullptr) SSL_CTX_free(context_);
        session_ = nullptr;
        context_ = nullptr;
        tcp_.Close();
    }
    RpcClient& Tcp() { return tcp_; }

private:
    bool ReadExact(uint8_t* destination, size_t length) {
        while (length > 0) {
            int n = SSL_read(session_, destination, int(std::min<size_t>(length, 1 << 20)));
            if (n <= 0) return false;
            destination += n;
            length -= size_t(n);
        }
        return true;
    }
    RpcClient tcp_;
    SSL_CTX* context_ = nullptr;
    SSL* session_ = nullptr;
};

// GETPORT (TCP, version 3) over a TLS session with the identity; 0 when it
// fails.
inline uint32_t TlsGetPort(uint16_t portmapPort, uint32_t program, const ClientIdentity& identity) {
    TlsClient client;
    if (!client.Connect(portmapPort, &identity)) return 0;
    if (!client.Write(MakeCall(9, 100000, 2, 3, XdrWriter().U32(program).U32(3).U32(6).U32(0).bytes))) return 0;
    auto record = client.ReadRecord();
    if (!record) return 0;
    Reply reply = ParseReply(std::move(*record));
    return reply.acceptStatus == 0 ? reply.Body().U32() : 0;
}

}  // namespace vantry::test
