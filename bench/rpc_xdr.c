/*
 * Encodes and decodes big-endian XDR values, with every access going through reserve or take for
 * its bounds check. Their failure flags stay set, so a caller can run a whole sequence of puts or
 * gets and test overflow or bad once at the end.
 */
#include "rpc_xdr.h"

#include <string.h>

static uint8_t* reserve(struct xdr_out* out, size_t bytes) {
    /* Comparing with the space left avoids the wrap that size + bytes could suffer. */
    if (out->overflow || bytes > out->capacity - out->size) {
        out->overflow = 1;
        return NULL;
    }
    uint8_t* at = out->data + out->size;
    out->size += bytes;
    return at;
}

void xdr_put_u32(struct xdr_out* out, uint32_t value) {
    uint8_t* at = reserve(out, 4);
    if (!at) return;
    at[0] = (uint8_t)(value >> 24);
    at[1] = (uint8_t)(value >> 16);
    at[2] = (uint8_t)(value >> 8);
    at[3] = (uint8_t)value;
}

void xdr_put_u64(struct xdr_out* out, uint64_t value) {
    xdr_put_u32(out, (uint32_t)(value >> 32));
    xdr_put_u32(out, (uint32_t)value);
}

void xdr_put_opaque(struct xdr_out* out, const void* bytes, size_t length) {
    if (length > UINT32_MAX) {
        out->overflow = 1;
        return;
    }
    xdr_put_u32(out, (uint32_t)length);
    /* Rounds up to a multiple of four: 5 bytes occupy 8, the last three zeroed. */
    size_t padded = (length + 3) & ~(size_t)3;
    uint8_t* at = reserve(out, padded);
    if (!at) return;
    if (length) memcpy(at, bytes, length);
    memset(at + length, 0, padded - length);
}

void xdr_put_string(struct xdr_out* out, const char* text) { xdr_put_opaque(out, text, strlen(text)); }

static const uint8_t* take(struct xdr_in* in, size_t bytes) {
    if (in->bad || bytes > in->left) {
        in->bad = 1;
        return NULL;
    }
    const uint8_t* at = in->at;
    in->at += bytes;
    in->left -= bytes;
    return at;
}

uint32_t xdr_get_u32(struct xdr_in* in) {
    const uint8_t* at = take(in, 4);
    if (!at) return 0;
    return (uint32_t)at[0] << 24 | (uint32_t)at[1] << 16 | (uint32_t)at[2] << 8 | at[3];
}

uint64_t xdr_get_u64(struct xdr_in* in) {
    /* Read in its own statement because C does not fix the order in which operands are evaluated. */
    uint64_t high = xdr_get_u32(in);
    return high << 32 | xdr_get_u32(in);
}

void xdr_skip(struct xdr_in* in, size_t bytes) { (void)take(in, bytes); }

/* An empty opaque also returns 0, so only bad tells it from a failure. */
uint32_t xdr_get_opaque(struct xdr_in* in, uint32_t limit, const uint8_t** bytes) {
    uint32_t length = xdr_get_u32(in);
    if (length > limit) in->bad = 1;
    /* Padding is consumed along with the data, keeping the next read aligned. */
    const uint8_t* at = in->bad ? NULL : take(in, ((size_t)length + 3) & ~(size_t)3);
    *bytes = at;
    return at ? length : 0;
}
