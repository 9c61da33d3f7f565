/* One TCP connection that carries ONC RPC records, in plain text or in
 * TLS 1.2 in this process (a client certificate, and the server's
 * certificate accepted only if its SHA-256 fingerprint is the pinned one). */
#ifndef VANTRY_BENCH_RPC_STREAM_H
#define VANTRY_BENCH_RPC_STREAM_H

#include <stddef.h>
#include <stdint.h>

struct ssl_st;
struct ssl_ctx_st;

struct rpc_tls_identity {
    const char* certificate_file; /* PEM */
    const char* key_file;         /* PEM */
    uint8_t pinned_sha256[32];    /* the server certificate's fingerprint */
    const char* ciphers;          /* OpenSSL's cipher list to offer; NULL: its default */
};

struct rpc_stream {
    int fd;
    struct ssl_ctx_st* context;
    struct ssl_st* ssl;
    char error[256];
};

/* Parses "AB:CD:..." or "abcd..." (64 hex digits) into 32 bytes; 0 on success. */
int rpc_parse_fingerprint(const char* text, uint8_t out[32]);

/* 0 on success; otherwise -1 with stream->error set (and nothing left open).
 * Every connect, send and receive fails after timeout_seconds without
 * progress, so a server that stops answering ends the run instead of
 * hanging it. */
int rpc_stream_open(struct rpc_stream* stream, const char* host, int port, const struct rpc_tls_identity* tls,
                    int timeout_seconds);
int rpc_stream_send(struct rpc_stream* stream, const void* bytes, size_t length);
/* One whole record (all its fragments) into buffer; -1 if it does not fit or the connection fails. */
int rpc_stream_receive_record(struct rpc_stream* stream, uint8_t* buffer, size_t capacity, size_t* length);
void rpc_stream_close(struct rpc_stream* stream);

#endif
