/* vantry-rpc-bench: sequential WRITE (+ COMMIT) and READ through an ONC RPC
 * client of its own, over plain TCP or over TLS 1.2 in this process, so the
 * server's own TLS cost is measured without a tunnel process in between.
 * One call in flight; every reply's status and every byte read are checked. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "bench_clock.h"
#include "rpc_client.h"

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

/* Applies to the MOUNT connection and the NFS connection alike. parse_options may replace it and
   rejects a value below 1. */
static int timeout_seconds = 60;

/* READ the file front to back; every byte must be the pattern's and the
 * file must end (eof) exactly at total. */
static int read_file(struct rpc_client* client, const struct handle* file, uint64_t total, size_t block,
                     uint8_t* expected) {
    /* offset advances by the count each reply gave, so a short READ is accepted and the next one
       asks from where it stopped. The bytes must be compared before the next call, which receives
       into the same reply buffer. */
    uint64_t offset = 0;
    int probed_end = 0;
    for (;;) {
        nfs3_put_read(rpc_begin_call(client, NFS_READ), file, offset, (uint32_t)block);
        if (rpc_call(client, "READ") != 0 || rpc_reply_ok(client, "READ") != 0) return -1;
        uint32_t count, eof;
        const uint8_t* bytes;
        /* offset never passes total, because this test refuses a count that would take it there,
           so the subtraction cannot wrap. In the last probe the difference is 0, and a reply with
           data past the end fails here. */
        if (nfs3_get_read_result(&client->in, (uint32_t)block, &count, &eof, &bytes) != 0 || count > total - offset) {
            fprintf(stderr, "READ at %llu: a bad reply (count %u)\n", (unsigned long long)offset, count);
            return -1;
        }
        fill_pattern(expected, offset, count);
        if (memcmp(expected, bytes, count) != 0) {
            fprintf(stderr, "READ at %llu: the data is not what was written\n", (unsigned long long)offset);
            return -1;
        }
        offset += count;
        /* The reply that brings the last byte may lack eof. One more READ is then sent at total:
           for 1 MiB in full 64 KiB replies that is a 17th call, which must return no bytes and
           eof. */
        if (offset == total) {
            if (eof) return 0;
            if (probed_end) {
                fprintf(stderr, "READ at %llu: no end of file at the file's end\n", (unsigned long long)offset);
                return -1;
            }
            probed_end = 1; /* one more READ must say eof */
            continue;
        }
        /* A count of 0 without eof would leave offset where it is and repeat the same READ without
           end. */
        if (eof || count == 0) {
            fprintf(stderr, "READ at %llu: the file ends before %llu\n", (unsigned long long)offset,
                    (unsigned long long)total);
            return -1;
        }
    }
}

/* The strings point into argv, or at the literal default address, so there is nothing here to
   free. */
struct options {
    const char* address;
    const char* export;
    int nfs_port, mount_port, repeats, use_tls;
    size_t block;
    struct rpc_tls_identity tls;
    const char* name;
    long mib;
};

/* Flags come first, then exactly NAME and MIB. atoi and atol give 0 for text that is no number,
   which the range tests at the end turn into a failure. */
static int parse_options(int argc, char** argv, struct options* o) {
    *o = (struct options){.address = "127.0.0.1", .repeats = 3, .block = 65536};
    int i = 1;
    for (; i < argc && strncmp(argv[i], "--", 2) == 0; ++i) {
        const char* flag = argv[i];
        /* The number of words behind the flag. A flag short of its values matches no branch and
           ends in the last else, as an unknown flag does. */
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
    /* A cipher list without --tls is refused, so a run cannot look encrypted while it measures
       plain TCP. */
    if (argc - i != 2 || !o->export || (o->tls.ciphers && !o->use_tls)) return -1;
    o->name = argv[i];
    o->mib = atol(argv[i + 1]);
    /* The limit of 15 repeats is the size of the rate arrays in main, so both must change
       together. A negative --block has become a huge size_t by now and fails against MAX_BLOCK. */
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
    /* The mount uses a connection of its own, closed again before the NFS connection opens. */
    if (nfs3_mount(o.address, o.mount_port, tls, o.export, timeout_seconds, &root) != 0) return 1;

    struct rpc_client client;
    /* One block serves both directions: the pattern to send during WRITE, then the bytes expected
       during READ. */
    uint8_t* data = malloc(o.block);
    int status = data ? rpc_client_open(&client, o.address, o.nfs_port, tls, PROGRAM_NFS, 3, o.block, timeout_seconds,
                                                  (uint32_t)getpid() << 16) : -1;
    double write_rate[15], read_rate[15];
    uint64_t total = (uint64_t)o.mib << 20;
    for (int r = 0; status == 0 && r < o.repeats; ++r) {
        struct handle file;
        double start = now_seconds();
        /* CREATE empties the file, so each repeat writes from size 0. The write time runs from
           here to the COMMIT's reply, and so includes the CREATE. */
        status = nfs3_create(&client, &root, o.name, &file);
        if (status == 0) status = nfs3_write_pattern(&client, &file, total, o.block, data);
        double written = now_seconds();
        if (status == 0) status = read_file(&client, &file, total, o.block, data);
        double read = now_seconds();
        if (status == 0) status = nfs3_remove(&client, &root, o.name);
        /* After a failed step these rates mean nothing, but the loop then ends and no median is
           printed. */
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
    /* Without data the client was never opened and its fields are uninitialised, so it must not be
       closed. */
    if (data) rpc_client_close(&client);
    free(data);
    return status == 0 ? 0 : 1;
}
