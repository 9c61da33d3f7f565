// TLS peers for tests: a client key and certificate made with the openssl
// command (as a user would make them), and a small libssl client that
// chooses where its TLS records begin and end.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "support/rpc_client.h"
#include "support/temp_folder.h"

extern char** environ;

namespace vantry::test {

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

// Whether something listens on the loopback TCP port, waiting up to 5 s.
inline bool WaitUntilListening(uint16_t port) {
    for (int i = 0; i < 200; ++i) {
        if (CommandOutput("ss -Htln sport = :" + std::to_string(port)).find("LISTEN") != std::string::npos)
            return true;
        usleep(25000);
    }
    return false;
}

// A client identity: key.pem and cert.pem in a folder of its own, and the
// certificate's fingerprint as openssl prints it and in the library's form.
class ClientIdentity {
public:
    ClientIdentity() : folder_("vantry-client-id-") {
        CommandOutput("openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 -subj /CN=vantry-test-client -keyout " +
                      KeyPath() + " -out " + CertPath());
        std::string printed = CommandOutput("openssl x509 -noout -fingerprint -sha256 -in " + CertPath());
        size_t at = printed.find('=');
        if (at != std::string::npos) colonForm_ = printed.substr(at + 1, 95);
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
    TempFolder folder_;
    std::string colonForm_, plainForm_;
};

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
        context_ = SSL_CTX_new(TLS_client_method());
        if (context_ == nullptr) return false;
        if (identity != nullptr &&
            (SSL_CTX_use_certificate_file(context_, identity->CertPath().c_str(), SSL_FILETYPE_PEM) != 1 ||
             SSL_CTX_use_PrivateKey_file(context_, identity->KeyPath().c_str(), SSL_FILETYPE_PEM) != 1))
            return false;
        if (!tcp_.Connect(port)) return false;
        timeval limit{10, 0};  // a server that says nothing fails the test instead of hanging it
        ::setsockopt(tcp_.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        session_ = SSL_new(context_);
        SSL_set_fd(session_, tcp_.fd());
        return SSL_connect(session_) == 1;
    }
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
