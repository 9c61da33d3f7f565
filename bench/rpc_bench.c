/* vantry-rpc-bench: sequential WRITE (+ COMMIT) and READ through an ONC RPC
 * client of its own, over plain TCP or over TLS 1.2 in this process, so the
 * server's own TLS cost is measured without a tunnel process in between.
 * One call in flight; every reply's status and every byte read are checked. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "bench_clock.h"
#include "rpc_stream.h"
#include "rpc_xdr.h"

static const char usage[] =
    "usage: vantry-rpc-bench --address IP --nfs-port N --mount-port M --export PATH\n"
    "                        [--tls CERT.pem KEY.pem SERVER-SHA256 [--ciphers LIST]] [--block BYTES] [--repeat R]\n"
    "                        [--timeout SECONDS]\n"
    "                        NAME MIB\n"
    "\n"
    "Mounts PATH (MOUNT v3), creates NAME in its top folder, WRITEs MIB MiB in UNSTABLE requests\n"
    "of BYTES (default 65536) and COMMITs, READs it back in requests of BYTES checking every byte,\n"
    "then removes it. Prints \"write ... mib_per_s=X\" and \"read ... mib_per_s=Y\", medians of R\n"
    "repeats (default 3). With --tls the server's certificate must have the SHA-256 fingerprint given;\n"
    "--ciphers offers only the TLS 1.2 suites of an OpenSSL cipher list (say ECDHE-RSA-AES128-GCM-SHA256).\n"
    "A connection that makes no progress for SECONDS (default 60) fails the run.\n";

enum {
    PROGRAM_NFS = 100003,
    PROGRAM_MOUNT = 100005,
    NFS_LOOKUP = 3,
    NFS_READ = 6,
    NFS_WRITE = 7,
    NFS_CREATE = 8,
    NFS_REMOVE = 12,
    NFS_COMMIT = 21,
    MOUNT_MNT = 1,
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

static int timeout_seconds = 60;

static int client_open(struct rpc_client* client, const char* address, int port, const struct rpc_tls_identity* tls,
                       uint32_t program, uint32_t version, size_t block) {
    memset(client, 0, sizeof *client);
    client->stream.fd = -1;
    client->program = program;
    client->version = version;
    client->next_xid = (uint32_t)getpid() << 16;
    client->capacity = block + CALL_SLACK;
    client->call = malloc(client->capacity);
    client->reply = malloc(client->capacity);
    if (!client->call || !client->reply) {
        fprintf(stderr, "out of memory\n");
        return -1;
    }
    if (rpc_stream_open(&client->stream, address, port, tls, timeout_seconds) != 0) {
        fprintf(stderr, "%s:%d: %s\n", address, port, client->stream.error);
        return -1;
    }
    return 0;
}

static void client_close(struct rpc_client* client) {
    if (client->call) rpc_stream_close(&client->stream);
    free(client->call);
    free(client->reply);
    client->call = client->reply = NULL;
}

/* Starts a call: the record mark's place, the call header, an AUTH_UNIX
 * credential of this process's user and an empty verifier. Arguments follow
 * in client->out. */
static struct xdr_out* begin_call(struct rpc_client* client, uint32_t procedure) {
    client->out = (struct xdr_out){.data = client->call, .capacity = client->capacity};
    struct xdr_out* out = &client->out;
    xdr_put_u32(out, 0);
    xdr_put_u32(out, ++client->next_xid);
    xdr_put_u32(out, 0); /* CALL */
    xdr_put_u32(out, 2); /* RPC version */
    xdr_put_u32(out, client->program);
    xdr_put_u32(out, client->version);
    xdr_put_u32(out, procedure);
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

/* Sends the call, receives its reply and reads the reply header; on success
 * client->in is at the procedure's results. */
static int finish_call(struct rpc_client* client, const char* what) {
    struct xdr_out* out = &client->out;
    if (out->overflow) {
        fprintf(stderr, "%s: the call does not fit its buffer\n", what);
        return -1;
    }
    uint32_t mark = 0x80000000u | (uint32_t)(out->size - 4);
    struct xdr_out head = {.data = out->data, .capacity = 4};
    xdr_put_u32(&head, mark);
    size_t length = 0;
    if (rpc_stream_send(&client->stream, out->data, out->size) != 0 ||
        rpc_stream_receive_record(&client->stream, client->reply, client->capacity, &length) != 0) {
        fprintf(stderr, "%s: %s\n", what, client->stream.error);
        return -1;
    }
    struct xdr_in* in = &client->in;
    *in = (struct xdr_in){.at = client->reply, .left = length};
    uint32_t xid = xdr_get_u32(in), type = xdr_get_u32(in), reply_stat = xdr_get_u32(in);
    const uint8_t* verifier;
    xdr_get_u32(in);
    xdr_get_opaque(in, 400, &verifier);
    uint32_t accept_stat = xdr_get_u32(in);
    if (in->bad || xid != client->next_xid || type != 1 || reply_stat != 0 || accept_stat != 0) {
        fprintf(stderr, "%s: bad reply (xid %s, type %u, reply %u, accept %u)\n", what,
                xid == client->next_xid ? "ok" : "wrong", type, reply_stat, accept_stat);
        return -1;
    }
    return 0;
}

/* The procedure's status word; anything but 0 (OK) fails the workload. */
static int reply_ok(struct rpc_client* client, const char* what) {
    uint32_t status = xdr_get_u32(&client->in);
    if (client->in.bad || status != 0) {
        fprintf(stderr, "%s: status %u%s\n", what, status, client->in.bad ? " (short reply)" : "");
        return -1;
    }
    return 0;
}

static void put_handle(struct xdr_out* out, const struct handle* handle) {
    xdr_put_opaque(out, handle->bytes, handle->length);
}

static int get_handle(struct xdr_in* in, struct handle* handle) {
    const uint8_t* bytes;
    handle->length = xdr_get_opaque(in, FH_LIMIT, &bytes);
    if (in->bad) return -1;
    memcpy(handle->bytes, bytes, handle->length);
    return 0;
}

static void skip_post_op_attr(struct xdr_in* in) {
    if (xdr_get_u32(in)) xdr_skip(in, FATTR3_BYTES);
}

static void skip_wcc_data(struct xdr_in* in) {
    if (xdr_get_u32(in)) xdr_skip(in, WCC_ATTR_BYTES);
    skip_post_op_attr(in);
}

static int mount_root(const char* address, int port, const struct rpc_tls_identity* tls, const char* export,
                      struct handle* root) {
    struct rpc_client client;
    int status = client_open(&client, address, port, tls, PROGRAM_MOUNT, 3, 4096);
    if (status == 0) {
        xdr_put_string(begin_call(&client, MOUNT_MNT), export);
        status = finish_call(&client, "MNT");
        if (status == 0) status = reply_ok(&client, "MNT");
        if (status == 0) status = get_handle(&client.in, root);
        if (status != 0) fprintf(stderr, "MNT %s failed\n", export);
    }
    client_close(&client);
    return status;
}

static void put_dirop(struct xdr_out* out, const struct handle* folder, const char* name) {
    put_handle(out, folder);
    xdr_put_string(out, name);
}

/* CREATE (unchecked, size 0: a file left by an earlier run is emptied), the
 * handle from the reply, else from a LOOKUP. */
static int create_file(struct rpc_client* client, const struct handle* folder, const char* name, struct handle* file) {
    struct xdr_out* out = begin_call(client, NFS_CREATE);
    put_dirop(out, folder, name);
    xdr_put_u32(out, 0);              /* UNCHECKED */
    xdr_put_u32(out, 1);              /* mode */
    xdr_put_u32(out, 0644);
    xdr_put_u32(out, 0);              /* uid */
    xdr_put_u32(out, 0);              /* gid */
    xdr_put_u32(out, 1);              /* size */
    xdr_put_u64(out, 0);
    xdr_put_u32(out, 0);              /* atime, mtime: leave */
    xdr_put_u32(out, 0);
    if (finish_call(client, "CREATE") != 0 || reply_ok(client, "CREATE") != 0) return -1;
    if (xdr_get_u32(&client->in)) return get_handle(&client->in, file);
    if (client->in.bad) return -1;
    put_dirop(begin_call(client, NFS_LOOKUP), folder, name);
    if (finish_call(client, "LOOKUP") != 0 || reply_ok(client, "LOOKUP") != 0) return -1;
    return get_handle(&client->in, file);
}

static int remove_file(struct rpc_client* client, const struct handle* folder, const char* name) {
    put_dirop(begin_call(client, NFS_REMOVE), folder, name);
    return finish_call(client, "REMOVE") != 0 || reply_ok(client, "REMOVE") != 0 ? -1 : 0;
}

/* The data pattern: the little-endian 8-byte word at byte offset 8n holds
 * (n + 1) * K, so a block at the wrong place or a stale block does not
 * compare equal. Cheap to make (an add per word): the client's own cost
 * stays small beside the server's. */
static const uint64_t pattern_step = 0x9E3779B97F4A7C15ull;

static uint8_t pattern_byte(uint64_t offset) {
    uint64_t word = (offset / 8 + 1) * pattern_step;
    return (uint8_t)(word >> (8 * (offset % 8)));
}

static void fill_pattern(uint8_t* into, uint64_t offset, size_t length) {
    size_t i = 0;
    for (; i < length && (offset + i) % 8; ++i) into[i] = pattern_byte(offset + i);
    uint64_t word = ((offset + i) / 8 + 1) * pattern_step;
    for (; i + 8 <= length; i += 8, word += pattern_step) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        memcpy(into + i, &word, 8);
#else
        for (int b = 0; b < 8; ++b) into[i + (size_t)b] = (uint8_t)(word >> (8 * b));
#endif
    }
    for (; i < length; ++i) into[i] = pattern_byte(offset + i);
}

/* WRITE total bytes UNSTABLE, then COMMIT; the commit's verifier must be the
 * writes' (a changed one means the server lost what it had not stored). */
static int write_file(struct rpc_client* client, const struct handle* file, uint64_t total, size_t block,
                      uint8_t* data) {
    uint8_t verifier[8];
    int have_verifier = 0;
    for (uint64_t offset = 0; offset < total;) {
        size_t count = total - offset < block ? (size_t)(total - offset) : block;
        fill_pattern(data, offset, count);
        struct xdr_out* out = begin_call(client, NFS_WRITE);
        put_handle(out, file);
        xdr_put_u64(out, offset);
        xdr_put_u32(out, (uint32_t)count);
        xdr_put_u32(out, 0); /* UNSTABLE */
        xdr_put_opaque(out, data, count);
        if (finish_call(client, "WRITE") != 0 || reply_ok(client, "WRITE") != 0) return -1;
        skip_wcc_data(&client->in);
        uint32_t written = xdr_get_u32(&client->in);
        xdr_get_u32(&client->in); /* how stable */
        const uint8_t* reply_verifier = client->in.at;
        xdr_skip(&client->in, 8);
        if (client->in.bad || written == 0 || written > count) {
            fprintf(stderr, "WRITE at %llu: %u of %zu bytes%s\n", (unsigned long long)offset, written, count,
                    client->in.bad ? " (short reply)" : "");
            return -1;
        }
        if (have_verifier && memcmp(verifier, reply_verifier, 8) != 0) {
            fprintf(stderr, "WRITE at %llu: the write verifier changed\n", (unsigned long long)offset);
            return -1;
        }
        memcpy(verifier, reply_verifier, 8);
        have_verifier = 1;
        offset += written;
    }
    struct xdr_out* out = begin_call(client, NFS_COMMIT);
    put_handle(out, file);
    xdr_put_u64(out, 0);
    xdr_put_u32(out, 0); /* to the end */
    if (finish_call(client, "COMMIT") != 0 || reply_ok(client, "COMMIT") != 0) return -1;
    skip_wcc_data(&client->in);
    const uint8_t* commit_verifier = client->in.at;
    xdr_skip(&client->in, 8);
    if (client->in.bad || (have_verifier && memcmp(verifier, commit_verifier, 8) != 0)) {
        fprintf(stderr, "COMMIT: %s\n", client->in.bad ? "short reply" : "the verifier is not the writes'");
        return -1;
    }
    return 0;
}

/* READ the file front to back; every byte must be the pattern's and the
 * file must end (eof) exactly at total. */
static int read_file(struct rpc_client* client, const struct handle* file, uint64_t total, size_t block,
                     uint8_t* expected) {
    uint64_t offset = 0;
    int probed_end = 0;
    for (;;) {
        struct xdr_out* out = begin_call(client, NFS_READ);
        put_handle(out, file);
        xdr_put_u64(out, offset);
        xdr_put_u32(out, (uint32_t)block);
        if (finish_call(client, "READ") != 0 || reply_ok(client, "READ") != 0) return -1;
        skip_post_op_attr(&client->in);
        uint32_t count = xdr_get_u32(&client->in);
        uint32_t eof = xdr_get_u32(&client->in);
        const uint8_t* bytes;
        uint32_t length = xdr_get_opaque(&client->in, (uint32_t)block, &bytes);
        if (client->in.bad || length != count || count > total - offset) {
            fprintf(stderr, "READ at %llu: a bad reply (count %u, %u bytes of data)\n", (unsigned long long)offset,
                    count, length);
            return -1;
        }
        fill_pattern(expected, offset, count);
        if (memcmp(expected, bytes, count) != 0) {
            fprintf(stderr, "READ at %llu: the data is not what was written\n", (unsigned long long)offset);
            return -1;
        }
        offset += count;
        if (offset == total) {
            if (eof) return 0;
            if (probed_end) {
                fprintf(stderr, "READ at %llu: no end of file at the file's end\n", (unsigned long long)offset);
                return -1;
            }
            probed_end = 1; /* one more READ must say eof */
            continue;
        }
        if (eof || count == 0) {
            fprintf(stderr, "READ at %llu: the file ends before %llu\n", (unsigned long long)offset,
                    (unsigned long long)total);
            return -1;
        }
    }
}

struct options {
    const char* address;
    const char* export;
    int nfs_port, mount_port, repeats, use_tls;
    size_t block;
    struct rpc_tls_identity tls;
    const char* name;
    long mib;
};

static int parse_options(int argc, char** argv, struct options* o) {
    *o = (struct options){.address = "127.0.0.1", .repeats = 3, .block = 65536};
    int i = 1;
    for (; i < argc && strncmp(argv[i], "--", 2) == 0; ++i) {
        const char* flag = argv[i];
        int more = argc - i - 1;
        if (strcmp(flag, "--address") == 0 && more >= 1) o->address = argv[++i];
        else if (strcmp(flag, "--export") == 0 && more >= 1) o->export = argv[++i];
        else if (strcmp(flag, "--nfs-port") == 0 && more >= 1) o->nfs_port = atoi(argv[++i]);
        else if (strcmp(flag, "--mount-port") == 0 && more >= 1) o->mount_port = atoi(argv[++i]);
        else if (strcmp(flag, "--repeat") == 0 && more >= 1) o->repeats = atoi(argv[++i]);
        else if (strcmp(flag, "--block") == 0 && more >= 1) o->block = (size_t)atol(argv[++i]);
        else if (strcmp(flag, "--ciphers") == 0 && more >= 1) o->tls.ciphers = argv[++i];
        else if (strcmp(flag, "--timeout") == 0 && more >= 1) timeout_seconds = atoi(argv[++i]);
        else if (strcmp(flag, "--tls") == 0 && more >= 3) {
            o->use_tls = 1;
            o->tls.certificate_file = argv[++i];
            o->tls.key_file = argv[++i];
            if (rpc_parse_fingerprint(argv[++i], o->tls.pinned_sha256) != 0) {
                fprintf(stderr, "not a SHA-256 fingerprint: %s\n", argv[i]);
                return -1;
            }
        } else return -1;
    }
    if (argc - i != 2 || !o->export || (o->tls.ciphers && !o->use_tls)) return -1;
    o->name = argv[i];
    o->mib = atol(argv[i + 1]);
    if (o->nfs_port <= 0 || o->mount_port <= 0 || o->mib <= 0 || o->mib > (1L << 20) || o->repeats < 1 ||
        o->repeats > 15 || timeout_seconds < 1 || o->block == 0 || o->block > MAX_BLOCK || strchr(o->name, '/') || !*o->name)
        return -1;
    return 0;
}

int main(int argc, char** argv) {
    struct options o;
    if (parse_options(argc, argv, &o) != 0) {
        fputs(usage, stderr);
        return 2;
    }
    const struct rpc_tls_identity* tls = o.use_tls ? &o.tls : NULL;
    const char* transport = o.use_tls ? "tls" : "plain";
    struct handle root;
    if (mount_root(o.address, o.mount_port, tls, o.export, &root) != 0) return 1;

    struct rpc_client client;
    uint8_t* data = malloc(o.block);
    int status = data ? client_open(&client, o.address, o.nfs_port, tls, PROGRAM_NFS, 3, o.block) : -1;
    double write_rate[15], read_rate[15];
    uint64_t total = (uint64_t)o.mib << 20;
    for (int r = 0; status == 0 && r < o.repeats; ++r) {
        struct handle file;
        double start = now_seconds();
        status = create_file(&client, &root, o.name, &file);
        if (status == 0) status = write_file(&client, &file, total, o.block, data);
        double written = now_seconds();
        if (status == 0) status = read_file(&client, &file, total, o.block, data);
        double read = now_seconds();
        if (status == 0) status = remove_file(&client, &root, o.name);
        write_rate[r] = (double)o.mib / (written - start);
        read_rate[r] = (double)o.mib / (read - written);
    }
    if (status == 0) {
        printf("write transport=%s mib=%ld block=%zu mib_per_s=%.1f\n", transport, o.mib, o.block,
               median(write_rate, o.repeats));
        printf("read transport=%s mib=%ld block=%zu mib_per_s=%.1f\n", transport, o.mib, o.block,
               median(read_rate, o.repeats));
    } else {
        printf("%s failed\n", transport);
    }
    if (data) client_close(&client);
    free(data);
    return status == 0 ? 0 : 1;
}
