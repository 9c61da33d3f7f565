/* The benchmark's ONC RPC client over one rpc_stream: calls encoded into a
 * buffer of its own, replies read one record at a time and matched by xid,
 * so a caller may keep several calls in flight. Also the NFSv3 and MOUNT v3
 * pieces both RPC benchmark programs use. */
#ifndef VANTRY_BENCH_RPC_CLIENT_H
#define VANTRY_BENCH_RPC_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#include "rpc_stream.h"
#include "rpc_xdr.h"

enum {
    PROGRAM_NFS = 100003,
    PROGRAM_MOUNT = 100005,
    NFS_GETATTR = 1,
    NFS_LOOKUP = 3,
    NFS_READ = 6,
    NFS_WRITE = 7,
    NFS_CREATE = 8,
    NFS_REMOVE = 12,
    NFS_COMMIT = 21,
    MOUNT_MNT = 1,
    NF3REG = 1,
    NF3DIR = 2,
    FH_LIMIT = 64,
    FATTR3_BYTES = 84,
    WCC_ATTR_BYTES = 24,
    CALL_SLACK = 512, /* call header, credential and arguments around the data */
    MAX_BLOCK = 1 << 20,
};

struct handle {
    uint32_t length;
    uint8_t bytes[FH_LIMIT];
};

struct rpc_client {
    struct rpc_stream stream;
    uint32_t program, version, next_xid;
    uint8_t* call;  /* record mark + call */
    uint8_t* reply; /* one reply record */
    size_t capacity;
    struct xdr_out out;
    struct xdr_in in;
};

/* Buffers for calls and replies of up to `block` data bytes; 0 on success,
 * else -1 with the reason printed. Each client's xids start at a value of
 * its own (`xid_base`), so replies of one connection never match another's. */
int rpc_client_open(struct rpc_client* client, const char* address, int port, const struct rpc_tls_identity* tls,
                    uint32_t program, uint32_t version, size_t block, int timeout_seconds, uint32_t xid_base);
void rpc_client_close(struct rpc_client* client);

/* Starts a call (header, AUTH_UNIX credential of this process's user, empty
 * verifier); arguments follow in the returned encoder. */
struct xdr_out* rpc_begin_call(struct rpc_client* client, uint32_t procedure);
/* Sends the call begun last; its xid in *xid. */
int rpc_send_call(struct rpc_client* client, const char* what, uint32_t* xid);
/* Receives the next reply record, whatever call it answers, and reads its
 * header: on success *xid is its xid and client->in is at the results. */
int rpc_receive_reply(struct rpc_client* client, const char* what, uint32_t* xid);
/* One call with nothing else in flight: send, receive, the xid must match. */
int rpc_call(struct rpc_client* client, const char* what);
/* The procedure's status word; anything but 0 (OK) is reported and fails. */
int rpc_reply_ok(struct rpc_client* client, const char* what);

void nfs3_put_handle(struct xdr_out* out, const struct handle* handle);
int nfs3_get_handle(struct xdr_in* in, struct handle* handle);
void nfs3_put_dirop(struct xdr_out* out, const struct handle* folder, const char* name);
void nfs3_skip_post_op_attr(struct xdr_in* in);
void nfs3_skip_wcc_data(struct xdr_in* in);
/* The type and size of an fattr3 (the rest skipped). */
void nfs3_get_fattr(struct xdr_in* in, uint32_t* type, uint64_t* size);

/* MNT of `export` on the MOUNT port: the root handle. */
int nfs3_mount(const char* address, int port, const struct rpc_tls_identity* tls, const char* export,
               int timeout_seconds, struct handle* root);
int nfs3_lookup(struct rpc_client* client, const struct handle* folder, const char* name, struct handle* found);
/* GETATTR: the object's type and size. */
int nfs3_getattr(struct rpc_client* client, const struct handle* object, uint32_t* type, uint64_t* size);
/* CREATE unchecked with size 0 (a file left by an earlier run is emptied). */
int nfs3_create(struct rpc_client* client, const struct handle* folder, const char* name, struct handle* file);
int nfs3_remove(struct rpc_client* client, const struct handle* folder, const char* name);

/* A WRITE call's arguments (UNSTABLE) with its data. */
void nfs3_put_write(struct xdr_out* out, const struct handle* file, uint64_t offset, const uint8_t* data, size_t count);
/* A WRITE reply after its status: the count written (0 on a bad reply) and the verifier. */
uint32_t nfs3_get_write_result(struct xdr_in* in, uint8_t verifier[8]);
void nfs3_put_commit(struct xdr_out* out, const struct handle* file);
/* A COMMIT reply after its status: the verifier; -1 on a short reply. */
int nfs3_get_commit_result(struct xdr_in* in, uint8_t verifier[8]);
void nfs3_put_read(struct xdr_out* out, const struct handle* file, uint64_t offset, uint32_t count);
/* A READ reply after its status: the count, eof and the data (in the record); -1 on a bad reply. */
int nfs3_get_read_result(struct xdr_in* in, uint32_t limit, uint32_t* count, uint32_t* eof, const uint8_t** data);

/* WRITE total bytes of the pattern UNSTABLE in requests of `block` (scratch
 * holds one), then COMMIT; every verifier must be the first WRITE's (a
 * changed one means the server lost what it had not stored). */
int nfs3_write_pattern(struct rpc_client* client, const struct handle* file, uint64_t total, size_t block,
                       uint8_t* scratch);
/* COMMIT of the whole file; its verifier must be `expected` unless that is NULL. */
int nfs3_commit(struct rpc_client* client, const struct handle* file, const uint8_t expected[8]);

/* The data pattern every byte written and read back is checked against: the
 * little-endian 8-byte word at byte offset 8n holds (n + 1) * K, so a block
 * at the wrong place or a stale block does not compare equal. */
void fill_pattern(uint8_t* into, uint64_t offset, size_t length);

#endif
