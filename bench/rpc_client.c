/*
 * Encodes a call into one buffer, sends it as a single record and decodes the reply from a second
 * buffer, with the NFSv3 and MOUNT steps built on top. A call passes through rpc_begin_call, the
 * argument encoders, rpc_send_call, rpc_receive_reply, rpc_reply_ok and a result decoder, each
 * going on at the cursor the one before left in client->out or client->in. Beginning a call
 * discards the encoding of the last one, and receiving a reply overwrites the last one, so
 * pointers into a result are good until the next receive.
 */
#include "rpc_client.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* The memset and the fd of -1 come before the first step that can fail, so rpc_client_close finds
   NULL buffers and no connection. On failure the client has already been closed. */
int rpc_client_open(struct rpc_client* client, const char* address, int port, const struct rpc_tls_identity* tls,
                    uint32_t program, uint32_t version, size_t block, int timeout_seconds, uint32_t xid_base) {
    memset(client, 0, sizeof *client);
    client->stream.fd = -1;
    client->program = program;
    client->version = version;
    client->next_xid = xid_base;
    /* A call and a reply each carry at most one block plus headers: a block of 65536 gives two
       buffers of 66048 bytes. */
    client->capacity = block + CALL_SLACK;
    client->call = malloc(client->capacity);
    client->reply = malloc(client->capacity);
    if (!client->call || !client->reply) {
        fprintf(stderr, "out of memory\n");
        rpc_client_close(client);
        return -1;
    }
    if (rpc_stream_open(&client->stream, address, port, tls, timeout_seconds) != 0) {
        fprintf(stderr, "%s:%d: %s\n", address, port, client->stream.error);
        rpc_client_close(client);
        return -1;
    }
    return 0;
}

/* The pointers become NULL because callers may close again after a failed open, and free does
   nothing with NULL. */
void rpc_client_close(struct rpc_client* client) {
    rpc_stream_close(&client->stream);
    free(client->call);
    free(client->reply);
    client->call = client->reply = NULL;
}

/* The xid is raised before use, so the first call carries xid_base + 1. Arguments that do not fit
   are not reported here: the encoder notes the overflow and rpc_send_call refuses the call. */
struct xdr_out* rpc_begin_call(struct rpc_client* client, uint32_t procedure) {
    client->out = (struct xdr_out){.data = client->call, .capacity = client->capacity};
    struct xdr_out* out = &client->out;
    xdr_put_u32(out, 0); /* the record mark's place */
    xdr_put_u32(out, ++client->next_xid);
    xdr_put_u32(out, 0); /* CALL */
    xdr_put_u32(out, 2); /* RPC version */
    xdr_put_u32(out, client->program);
    xdr_put_u32(out, client->version);
    xdr_put_u32(out, procedure);
    /* The credential is encoded apart because its length goes in front of it. It takes 36 of the
       64 bytes: 4 for the stamp, 4 + 16 for the name and 12 for uid, gid and the group count. */
    uint8_t body[64];
    struct xdr_out credential = {.data = body, .capacity = sizeof body};
    xdr_put_u32(&credential, 0);
    xdr_put_string(&credential, "vantry-rpc-bench");
    xdr_put_u32(&credential, (uint32_t)getuid());
    xdr_put_u32(&credential, (uint32_t)getgid());
    xdr_put_u32(&credential, 0); /* no further groups */
    xdr_put_u32(out, 1);         /* AUTH_UNIX */
    xdr_put_opaque(out, body, credential.size);
    xdr_put_u32(out, 0); /* AUTH_NONE verifier */
    xdr_put_u32(out, 0);
    return out;
}

int rpc_send_call(struct rpc_client* client, const char* what, uint32_t* xid) {
    struct xdr_out* out = &client->out;
    if (out->overflow) {
        fprintf(stderr, "%s: the call does not fit its buffer\n", what);
        return -1;
    }
    struct xdr_out head = {.data = out->data, .capacity = 4};
    /* The length is known only now, hence the four bytes rpc_begin_call kept free. The top bit
       marks the last fragment and the rest is the size without the mark: 100 bytes in the buffer
       give 0x80000060. */
    xdr_put_u32(&head, 0x80000000u | (uint32_t)(out->size - 4));
    if (rpc_stream_send(&client->stream, out->data, out->size) != 0) {
        fprintf(stderr, "%s: %s\n", what, client->stream.error);
        return -1;
    }
    *xid = client->next_xid;
    return 0;
}

int rpc_receive_reply(struct rpc_client* client, const char* what, uint32_t* xid) {
    size_t length = 0;
    if (rpc_stream_receive_record(&client->stream, client->reply, client->capacity, &length) != 0) {
        fprintf(stderr, "%s: %s\n", what, client->stream.error);
        return -1;
    }
    struct xdr_in* in = &client->in;
    *in = (struct xdr_in){.at = client->reply, .left = length};
    *xid = xdr_get_u32(in);
    uint32_t type = xdr_get_u32(in), reply_stat = xdr_get_u32(in);
    const uint8_t* verifier;
    /* The verifier's flavor and body are read only to move the cursor to the accept status. */
    xdr_get_u32(in);
    xdr_get_opaque(in, 400, &verifier);
    uint32_t accept_stat = xdr_get_u32(in);
    /* A denied reply is laid out differently, so accept_stat means nothing for it, but reply_stat
       alone already fails the test. */
    if (in->bad || type != 1 || reply_stat != 0 || accept_stat != 0) {
        fprintf(stderr, "%s: bad reply (type %u, reply %u, accept %u%s)\n", what, type, reply_stat, accept_stat,
                in->bad ? ", short" : "");
        return -1;
    }
    return 0;
}

/* A reply to any earlier call counts as an error, so a caller with calls in flight must collect
   them all before using this or anything built on it. */
int rpc_call(struct rpc_client* client, const char* what) {
    uint32_t sent, answered;
    if (rpc_send_call(client, what, &sent) != 0 || rpc_receive_reply(client, what, &answered) != 0) return -1;
    if (answered != sent) {
        fprintf(stderr, "%s: a reply to xid %u, not to the call's %u\n", what, answered, sent);
        return -1;
    }
    return 0;
}

/* Moves the cursor past the status word, so it must run exactly once per reply and before the
   results are decoded. */
int rpc_reply_ok(struct rpc_client* client, const char* what) {
    uint32_t status = xdr_get_u32(&client->in);
    if (client->in.bad || status != 0) {
        fprintf(stderr, "%s: status %u%s\n", what, status, client->in.bad ? " (short reply)" : "");
        return -1;
    }
    return 0;
}

void nfs3_put_handle(struct xdr_out* out, const struct handle* handle) {
    xdr_put_opaque(out, handle->bytes, handle->length);
}

/* The bytes are copied because they lie in the reply buffer. After -1 the length may already be
   changed, so the handle must not be used. */
int nfs3_get_handle(struct xdr_in* in, struct handle* handle) {
    const uint8_t* bytes;
    handle->length = xdr_get_opaque(in, FH_LIMIT, &bytes);
    if (in->bad) return -1;
    memcpy(handle->bytes, bytes, handle->length);
    return 0;
}

void nfs3_put_dirop(struct xdr_out* out, const struct handle* folder, const char* name) {
    nfs3_put_handle(out, folder);
    xdr_put_string(out, name);
}

/* The attributes are optional: a nonzero word says that they follow. */
void nfs3_skip_post_op_attr(struct xdr_in* in) {
    if (xdr_get_u32(in)) xdr_skip(in, FATTR3_BYTES);
}

/* Two optional parts, before and after the operation. With both present this passes 4 + 24 + 4 +
   84 = 116 bytes. */
void nfs3_skip_wcc_data(struct xdr_in* in) {
    if (xdr_get_u32(in)) xdr_skip(in, WCC_ATTR_BYTES);
    nfs3_skip_post_op_attr(in);
}

void nfs3_get_fattr(struct xdr_in* in, uint32_t* type, uint64_t* size) {
    *type = xdr_get_u32(in);
    xdr_skip(in, 16); /* mode, nlink, uid, gid */
    *size = xdr_get_u64(in);
    /* Type, four words and size make 28 bytes; skipping the other 56 puts the cursor behind the
       fattr3. The caller has to test in->bad before it uses either value. */
    xdr_skip(in, FATTR3_BYTES - 28);
}

/* The connection lives for this one call. The root handle is copied out before the close frees the
   reply it came in. */
int nfs3_mount(const char* address, int port, const struct rpc_tls_identity* tls, const char* export,
               int timeout_seconds, struct handle* root) {
    struct rpc_client client;
    if (rpc_client_open(&client, address, port, tls, PROGRAM_MOUNT, 3, 4096, timeout_seconds,
                        (uint32_t)getpid() << 16) != 0)
        return -1;
    xdr_put_string(rpc_begin_call(&client, MOUNT_MNT), export);
    int status = rpc_call(&client, "MNT");
    if (status == 0) status = rpc_reply_ok(&client, "MNT");
    if (status == 0) status = nfs3_get_handle(&client.in, root);
    if (status != 0) fprintf(stderr, "MNT %s failed\n", export);
    rpc_client_close(&client);
    return status;
}

int nfs3_lookup(struct rpc_client* client, const struct handle* folder, const char* name, struct handle* found) {
    nfs3_put_dirop(rpc_begin_call(client, NFS_LOOKUP), folder, name);
    if (rpc_call(client, "LOOKUP") != 0 || rpc_reply_ok(client, "LOOKUP") != 0) return -1;
    return nfs3_get_handle(&client->in, found);
}

int nfs3_getattr(struct rpc_client* client, const struct handle* object, uint32_t* type, uint64_t* size) {
    nfs3_put_handle(rpc_begin_call(client, NFS_GETATTR), object);
    if (rpc_call(client, "GETATTR") != 0 || rpc_reply_ok(client, "GETATTR") != 0) return -1;
    nfs3_get_fattr(&client->in, type, size);
    return client->in.bad ? -1 : 0;
}

/* The words after the name are the mode of creation and then the new attributes, each led by a
   word saying whether a value follows. Their order is fixed by the protocol. */
int nfs3_create(struct rpc_client* client, const struct handle* folder, const char* name, struct handle* file) {
    struct xdr_out* out = rpc_begin_call(client, NFS_CREATE);
    nfs3_put_dirop(out, folder, name);
    xdr_put_u32(out, 0); /* UNCHECKED */
    xdr_put_u32(out, 1); /* mode */
    xdr_put_u32(out, 0644);
    xdr_put_u32(out, 0); /* uid */
    xdr_put_u32(out, 0); /* gid */
    xdr_put_u32(out, 1); /* size */
    xdr_put_u64(out, 0);
    xdr_put_u32(out, 0); /* atime, mtime: leave */
    xdr_put_u32(out, 0);
    if (rpc_call(client, "CREATE") != 0 || rpc_reply_ok(client, "CREATE") != 0) return -1;
    /* The handle is optional in a CREATE reply. Testing in.bad next keeps a reply cut short from
       being taken for one that omits the handle. */
    if (xdr_get_u32(&client->in)) return nfs3_get_handle(&client->in, file);
    if (client->in.bad) return -1;
    return nfs3_lookup(client, folder, name, file); /* no handle in the reply */
}

int nfs3_remove(struct rpc_client* client, const struct handle* folder, const char* name) {
    nfs3_put_dirop(rpc_begin_call(client, NFS_REMOVE), folder, name);
    return rpc_call(client, "REMOVE") != 0 || rpc_reply_ok(client, "REMOVE") != 0 ? -1 : 0;
}

void nfs3_put_write(struct xdr_out* out, const struct handle* file, uint64_t offset, const uint8_t* data, size_t count) {
    nfs3_put_handle(out, file);
    xdr_put_u64(out, offset);
    /* The count goes out twice: here as the argument, and again as the length in front of the
       data. */
    xdr_put_u32(out, (uint32_t)count);
    xdr_put_u32(out, 0); /* UNSTABLE */
    xdr_put_opaque(out, data, count);
}

uint32_t nfs3_get_write_result(struct xdr_in* in, uint8_t verifier[8]) {
    nfs3_skip_wcc_data(in);
    uint32_t written = xdr_get_u32(in);
    xdr_get_u32(in); /* how stable */
    /* The verifier's place is noted before the skip and read only after the skip has shown that 8
       bytes were there. */
    const uint8_t* at = in->at;
    xdr_skip(in, 8);
    /* 0 can stand for a bad reply because both callers ask for at least one byte and reject 0. */
    if (in->bad) return 0;
    memcpy(verifier, at, 8);
    return written;
}

void nfs3_put_commit(struct xdr_out* out, const struct handle* file) {
    nfs3_put_handle(out, file);
    xdr_put_u64(out, 0);
    xdr_put_u32(out, 0); /* to the end */
}

int nfs3_get_commit_result(struct xdr_in* in, uint8_t verifier[8]) {
    nfs3_skip_wcc_data(in);
    const uint8_t* at = in->at;
    xdr_skip(in, 8);
    if (in->bad) return -1;
    memcpy(verifier, at, 8);
    return 0;
}

void nfs3_put_read(struct xdr_out* out, const struct handle* file, uint64_t offset, uint32_t count) {
    nfs3_put_handle(out, file);
    xdr_put_u64(out, offset);
    xdr_put_u32(out, count);
}

int nfs3_get_read_result(struct xdr_in* in, uint32_t limit, uint32_t* count, uint32_t* eof, const uint8_t** data) {
    nfs3_skip_post_op_attr(in);
    *count = xdr_get_u32(in);
    *eof = xdr_get_u32(in);
    uint32_t length = xdr_get_opaque(in, limit, data);
    /* The count and the length of the data are separate words in the reply and have to agree. A
       caller may then use *count as the size of *data. */
    return in->bad || length != *count ? -1 : 0;
}

/* WRITE total bytes UNSTABLE, then COMMIT; the commit's verifier must be the
 * writes' (a changed one means the server lost what it had not stored). */
int nfs3_write_pattern(struct rpc_client* client, const struct handle* file, uint64_t total, size_t block,
                      uint8_t* data) {
    uint8_t verifier[8], reply_verifier[8];
    int have_verifier = 0;
    for (uint64_t offset = 0; offset < total;) {
        /* The last request carries the rest: 100 bytes in blocks of 64 go out as 64 and 36. */
        size_t count = total - offset < block ? (size_t)(total - offset) : block;
        fill_pattern(data, offset, count);
        nfs3_put_write(rpc_begin_call(client, NFS_WRITE), file, offset, data, count);
        if (rpc_call(client, "WRITE") != 0 || rpc_reply_ok(client, "WRITE") != 0) return -1;
        uint32_t written = nfs3_get_write_result(&client->in, reply_verifier);
        if (written == 0 || written > count) {
            fprintf(stderr, "WRITE at %llu: %u of %zu bytes\n", (unsigned long long)offset, written, count);
            return -1;
        }
        if (have_verifier && memcmp(verifier, reply_verifier, 8) != 0) {
            fprintf(stderr, "WRITE at %llu: the write verifier changed\n", (unsigned long long)offset);
            return -1;
        }
        memcpy(verifier, reply_verifier, 8);
        have_verifier = 1;
        /* A server may take less than was sent. The next round starts behind what it took and
           makes the pattern again for that offset. */
        offset += written;
    }
    /* With a total of 0 no WRITE was sent and there is no verifier to compare. */
    return nfs3_commit(client, file, have_verifier ? verifier : NULL);
}

int nfs3_commit(struct rpc_client* client, const struct handle* file, const uint8_t expected[8]) {
    nfs3_put_commit(rpc_begin_call(client, NFS_COMMIT), file);
    if (rpc_call(client, "COMMIT") != 0 || rpc_reply_ok(client, "COMMIT") != 0) return -1;
    uint8_t verifier[8];
    /* The short reply is tested first, since verifier is filled only by a complete one. */
    int short_reply = nfs3_get_commit_result(&client->in, verifier) != 0;
    if (short_reply || (expected && memcmp(expected, verifier, 8) != 0)) {
        fprintf(stderr, "COMMIT: %s\n", short_reply ? "short reply" : "the verifier is not the writes'");
        return -1;
    }
    return 0;
}

/* Cheap to make (an add per word): the client's own cost stays small beside the server's. */
static const uint64_t pattern_step = 0x9E3779B97F4A7C15ull;

/* Byte offset % 8 of the word, lowest first. Offset 9 lies in the second word, 2 * pattern_step,
   whose low 16 bits are 0xF82A, so the result is 0xF8. */
static uint8_t pattern_byte(uint64_t offset) {
    uint64_t word = (offset / 8 + 1) * pattern_step;
    return (uint8_t)(word >> (8 * (offset % 8)));
}

/* Any offset and length give the same bytes as pattern_byte would one by one. For offset 5 and
   length 20, three single bytes reach offset 8, two whole words follow, and one byte at offset 24
   is left. */
void fill_pattern(uint8_t* into, uint64_t offset, size_t length) {
    size_t i = 0;
    for (; i < length && (offset + i) % 8; ++i) into[i] = pattern_byte(offset + i);
    uint64_t word = ((offset + i) / 8 + 1) * pattern_step;
    /* Adding the step equals multiplying by the next n + 1, also when the 64-bit value wraps. It
       holds only because offset + i is a multiple of 8 here. */
    for (; i + 8 <= length; i += 8, word += pattern_step) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        memcpy(into + i, &word, 8);
#else
        for (int b = 0; b < 8; ++b) into[i + (size_t)b] = (uint8_t)(word >> (8 * b));
#endif
    }
    for (; i < length; ++i) into[i] = pattern_byte(offset + i);
}
