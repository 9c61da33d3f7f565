/* XDR for the in-process RPC client of the benchmark: an encoder into a
 * buffer of fixed capacity and a reader over a received record, both
 * bounded (an overrun sets a flag instead of touching memory past the end). */
#ifndef VANTRY_BENCH_RPC_XDR_H
#define VANTRY_BENCH_RPC_XDR_H

#include <stddef.h>
#include <stdint.h>

struct xdr_out {
    uint8_t* data;
    size_t size, capacity;
    int overflow;
};

struct xdr_in {
    const uint8_t* at;
    size_t left;
    int bad; /* set once a read would pass the end or a length is out of bounds */
};

void xdr_put_u32(struct xdr_out* out, uint32_t value);
void xdr_put_u64(struct xdr_out* out, uint64_t value);
void xdr_put_opaque(struct xdr_out* out, const void* bytes, size_t length); /* length, bytes, padding */
void xdr_put_string(struct xdr_out* out, const char* text);

uint32_t xdr_get_u32(struct xdr_in* in);
uint64_t xdr_get_u64(struct xdr_in* in);
void xdr_skip(struct xdr_in* in, size_t bytes);
/* A variable-length opaque of at most `limit` bytes: its bytes stay in the
 * record (*bytes points into it); returns the length, or 0 with `bad` set. */
uint32_t xdr_get_opaque(struct xdr_in* in, uint32_t limit, const uint8_t** bytes);

#endif
