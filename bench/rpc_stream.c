/*
 * Opens an IPv4 TCP connection, optionally wraps it in TLS, sends raw bytes over it and
 * reassembles fragmented replies into whole records. A stream goes through open, then sends and
 * receives, then close; whether stream->ssl is set decides between the TLS and the plain path for
 * each transfer. Failures leave their text in stream->error and return -1 up the call chain.
 * Sending adds no record marks, so the caller supplies them, while receiving strips them.
 */
#include "rpc_stream.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

/* Returns -1 so that a caller can record the message and fail in one statement. Text beyond the
   255 characters that fit is cut off. */
static int failed(struct rpc_stream* stream, const char* format, ...) {
    va_list list;
    va_start(list, format);
    vsnprintf(stream->error, sizeof stream->error, format, list);
    va_end(list);
    return -1;
}

/* Takes the oldest entry off OpenSSL's error queue and falls back to errno only when that queue is
   empty. */
static int tls_failed(struct rpc_stream* stream, const char* what) {
    unsigned long code = ERR_get_error();
    if (code == 0) /* the socket failed under OpenSSL: a time limit, a reset, a close */
        return failed(stream, "%s: %s", what, errno == EAGAIN ? "no progress in time" : errno ? strerror(errno) : "connection closed");
    char reason[160];
    ERR_error_string_n(code, reason, sizeof reason);
    return failed(stream, "%s: %s", what, reason);
}

static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* Two digits make one byte: for "4f", high holds 4, then 4 << 4 | 15 gives 79. Colons are skipped
   wherever they stand. On failure, out may already be partly written. */
int rpc_parse_fingerprint(const char* text, uint8_t out[32]) {
    size_t count = 0;
    int high = -1;
    for (; *text; ++text) {
        if (*text == ':') continue;
        int digit = hex_digit(*text);
        /* The count test turns away a 65th digit before it could lead to a write past out[31]. */
        if (digit < 0 || count == 32) return -1;
        if (high < 0) {
            high = digit;
        } else {
            out[count++] = (uint8_t)(high << 4 | digit);
            high = -1;
        }
    }
    /* A high still pending means an odd number of digits. */
    return count == 32 && high < 0 ? 0 : -1;
}

/* The chain is not what is trusted (the server's certificate is
 * self-signed): the pin, checked after the handshake and before any call,
 * is. A handshake without a server certificate fails that check. */
static int chain_replaced_by_pin(int preverified, X509_STORE_CTX* context) {
    (void)preverified;
    (void)context;
    /* Returning 1 lets the handshake continue whatever the chain check found, so check_pin must
       run on each new session. */
    return 1;
}

static int check_pin(struct rpc_stream* stream, const uint8_t pinned[32]) {
    X509* peer = SSL_get1_peer_certificate(stream->ssl);
    if (!peer) return failed(stream, "the server sent no certificate");
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    /* The digest covers the whole encoded certificate, not just its key, so a reissued certificate
       needs a new pin even if the key stays the same. */
    int ok = X509_digest(peer, EVP_sha256(), digest, &length) == 1 && length == 32 && memcmp(digest, pinned, 32) == 0;
    X509_free(peer);
    return ok ? 0 : failed(stream, "the server's certificate is not the pinned one");
}

/* On failure the context and session stay in the stream; rpc_stream_open releases them through
   rpc_stream_close. */
static int start_tls(struct rpc_stream* stream, const struct rpc_tls_identity* tls) {
    stream->context = SSL_CTX_new(TLS_client_method());
    if (!stream->context) return tls_failed(stream, "TLS context");
    SSL_CTX_set_min_proto_version(stream->context, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(stream->context, TLS1_2_VERSION);
    SSL_CTX_set_verify(stream->context, SSL_VERIFY_PEER, chain_replaced_by_pin);
    /* Whole TCP reads instead of a record header and a body each. */
    SSL_CTX_set_read_ahead(stream->context, 1);
    if (tls->ciphers && SSL_CTX_set_cipher_list(stream->context, tls->ciphers) != 1)
        return tls_failed(stream, tls->ciphers);
    if (SSL_CTX_use_certificate_file(stream->context, tls->certificate_file, SSL_FILETYPE_PEM) != 1)
        return tls_failed(stream, tls->certificate_file);
    /* Loaded after the certificate, so OpenSSL also rejects a key that does not belong to it. */
    if (SSL_CTX_use_PrivateKey_file(stream->context, tls->key_file, SSL_FILETYPE_PEM) != 1)
        return tls_failed(stream, tls->key_file);
    stream->ssl = SSL_new(stream->context);
    /* SSL_set_fd does not take ownership of the socket; rpc_stream_close still has to close it. */
    if (!stream->ssl || SSL_set_fd(stream->ssl, stream->fd) != 1) return tls_failed(stream, "TLS session");
    if (SSL_connect(stream->ssl) != 1) return tls_failed(stream, "TLS handshake");
    return check_pin(stream, tls->pinned_sha256);
}

int rpc_stream_open(struct rpc_stream* stream, const char* host, int port, const struct rpc_tls_identity* tls,
                    int timeout_seconds) {
    /* Overwrites the old contents without releasing them, so a stream that is still open must be
       closed first. */
    memset(stream, 0, sizeof *stream);
    /* Zero is a valid descriptor, so -1 marks "no socket". */
    stream->fd = -1;
    struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
    /* The range test keeps a port such as 65537, which the cast turns into 1, from being used.
       Only numeric IPv4 addresses pass; host names are not resolved. */
    if (port <= 0 || port > 65535 || inet_pton(AF_INET, host, &address.sin_addr) != 1)
        return failed(stream, "bad address %s:%d", host, port);
    stream->fd = socket(AF_INET, SOCK_STREAM, 0);
    if (stream->fd < 0) return failed(stream, "socket: %s", strerror(errno));
    int one = 1;
    setsockopt(stream->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    /* Set before connect so that the send limit can bound it too. Each limit covers a single wait,
       not a whole transfer, and zero seconds means no limit. */
    struct timeval limit = {.tv_sec = timeout_seconds};
    setsockopt(stream->fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(stream->fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    int status = 0;
    if (connect(stream->fd, (struct sockaddr*)&address, sizeof address) != 0)
        status = failed(stream, "connect %s:%d: %s", host, port, strerror(errno));
    else if (tls)
        status = start_tls(stream, tls);
    /* Failures from connect through to the pin check end here, so the caller gets back a stream
       with no socket, context or session. */
    if (status != 0) {
        char kept[sizeof stream->error];
        memcpy(kept, stream->error, sizeof kept);
        rpc_stream_close(stream);
        memcpy(stream->error, kept, sizeof kept);
    }
    return status;
}

/* Returns 0 only once all bytes are handed over. After a failure part of them may already be sent,
   so the peer can be left in the middle of a record. */
int rpc_stream_send(struct rpc_stream* stream, const void* bytes, size_t length) {
    const uint8_t* at = bytes;
    while (length > 0) {
        if (stream->ssl) {
            /* SSL_write takes an int, so 3,000,000,000 bytes would go as 2,147,483,647 and then
               852,516,353. */
            int chunk = length > (size_t)INT32_MAX ? INT32_MAX : (int)length;
            int sent = SSL_write(stream->ssl, at, chunk);
            if (sent <= 0) return tls_failed(stream, "TLS send");
            at += sent;
            length -= (size_t)sent;
        } else {
            /* MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
               that would end the process. */
            ssize_t sent = send(stream->fd, at, length, MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) continue;
            if (sent <= 0) return failed(stream, "send: %s", strerror(errno));
            at += sent;
            length -= (size_t)sent;
        }
    }
    return 0;
}

static int receive_exactly(struct rpc_stream* stream, uint8_t* into, size_t length) {
    while (length > 0) {
        if (stream->ssl) {
            int chunk = length > (size_t)INT32_MAX ? INT32_MAX : (int)length;
            int got = SSL_read(stream->ssl, into, chunk);
            if (got <= 0) return tls_failed(stream, "TLS receive");
            into += got;
            length -= (size_t)got;
        } else {
            ssize_t got = recv(stream->fd, into, length, 0);
            if (got < 0 && errno == EINTR) continue;
            /* Tested before the errno cases because an orderly close does not set errno. */
            if (got == 0) return failed(stream, "the server closed the connection");
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return failed(stream, "no reply in time");
            if (got < 0) return failed(stream, "recv: %s", strerror(errno));
            into += got;
            length -= (size_t)got;
        }
    }
    return 0;
}

/* Each fragment follows a big-endian mark: the top bit flags the last one, the other 31 bits give
   its length. Marks 00 00 00 10 and 80 00 00 08 yield one record of 16 + 8 = 24 bytes. *length is
   set only on success, though buffer may have changed before a failure. */
int rpc_stream_receive_record(struct rpc_stream* stream, uint8_t* buffer, size_t capacity, size_t* length) {
    size_t total = 0;
    for (;;) {
        uint8_t mark[4];
        if (receive_exactly(stream, mark, sizeof mark) != 0) return -1;
        uint32_t word = (uint32_t)mark[0] << 24 | (uint32_t)mark[1] << 16 | (uint32_t)mark[2] << 8 | mark[3];
        size_t fragment = word & 0x7fffffffu;
        /* total never exceeds capacity, so the subtraction cannot wrap. The refused fragment stays
           unread, which leaves the stream out of step for further records. */
        if (fragment > capacity - total)
            return failed(stream, "a reply of more than %zu bytes", capacity);
        if (receive_exactly(stream, buffer + total, fragment) != 0) return -1;
        total += fragment;
        if (word & 0x80000000u) break;
    }
    *length = total;
    return 0;
}

/* The TLS shutdown needs the socket, so the descriptor is closed last. The reset fields make a
   second call harmless, and stream->error is left readable. */
void rpc_stream_close(struct rpc_stream* stream) {
    if (stream->ssl) {
        SSL_shutdown(stream->ssl);
        SSL_free(stream->ssl);
    }
    if (stream->context) SSL_CTX_free(stream->context);
    if (stream->fd >= 0) close(stream->fd);
    stream->ssl = NULL;
    stream->context = NULL;
    stream->fd = -1;
}
