/* vantry-rpc-load: many calls at once against one server through the
 * benchmark's own RPC client: C clients, each on a connection of its own
 * (the aggregate rate), up to D calls in flight on each connection (replies
 * matched by xid, in whatever order they come), and a GETATTR sent right
 * behind a slow COMMIT on one connection. Every reply's status, every byte
 * read and every write verifier is checked; the server's processor time per
 * call comes from its /proc/PID/stat around the measured window. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "bench_clock.h"
#include "rpc_client.h"

static const char usage[] =
    "usage: vantry-rpc-load --nfs-port N --mount-port M --export PATH [--address IP]\n"
    "                       [--tls CERT.pem KEY.pem SERVER-SHA256] [--clients C] [--depth D]\n"
    "                       [--seconds S | --ops N] [--block BYTES] [--random] [--commit-mib MIB]\n"
    "                       [--server-pid PID] [--timeout SECONDS] WORKLOAD ARGS...\n"
    "\n"
    "C clients (default 1), each on its own connection, keep up to D calls in flight (default 1) for\n"
    "S seconds (default 3), or make N operations each (--ops: a fixed amount, for tests).\n"
    "Workloads (paths are names in the export's top folder):\n"
    "  stat DIR FILES       an operation is LOOKUP DIR, LOOKUP DIR/fNNNNNN, GETATTR (the files\n"
    "                       f000000.. that vantry-bench prepare makes); one call in flight\n"
    "  read FILE MIB        READs of BYTES (default 65536): each client from a place of its own onwards,\n"
    "                       or at random BYTES-aligned offsets (--random); FILE is first written with\n"
    "                       the data pattern unless it already is MIB MiB long; every byte checked\n"
    "  getattr FILE MIB     GETATTR of FILE (prepared as for read): its type and size checked\n"
    "  write NAME           each client WRITEs UNSTABLE requests of BYTES to its own file NAME-<i>,\n"
    "                       a COMMIT after every MIB MiB (--commit-mib, default 32) and at the end\n"
    "  commit-probe NAME MIB  WRITE MIB MiB UNSTABLE to NAME (D in flight), then send a COMMIT and\n"
    "                       at once a GETATTR of the export's top; the reply time of each\n"
    "Prints one line of name=value figures: ops_per_s (an operation is a stat, a READ or a WRITE),\n"
    "mib_per_s, calls, and with --server-pid the server's processor time per call and its cores in use.\n";

/* One set of options for the whole process. parse_options fills it before any thread exists, and
   commit_probe, which starts no threads, changes it afterwards. */
struct options {
    const char* address;
    const char* export;
    int nfs_port, mount_port, clients, depth, use_tls, random, server_pid, timeout;
    double seconds;
    long ops_each, commit_mib;
    size_t block;
    struct rpc_tls_identity tls;
    const char* workload;
    const char* name;
    long count; /* FILES or MIB */
};

static struct options o;
static struct handle root;
/* Set before the clients start, read after the barrier. */
static double window_start, window_end;
/* Holds the client threads back until main has set the window, so none of them reads window_end
   too early. */
static pthread_barrier_t start_line;

/* One call in flight: what it asked for, so its reply can be checked. */
struct slot {
    int busy;
    uint32_t xid;
    uint64_t offset;
    uint32_t count;
};

/* Each client is used by one thread at a time: main prepares it, its own thread runs it, and main
   reads the figures after the join. That is why the counters need no lock. */
struct load_client {
    int index;
    struct rpc_client rpc;
    struct handle file;
    uint8_t* scratch; /* a WRITE's data, or the bytes a READ must return */
    uint64_t file_size, next_offset, rng, since_commit, issued;
    uint8_t verifier[8];
    int have_verifier, commit_due, failed;
    uint64_t ops, bytes, calls; /* ops and bytes answered within the window; calls all */
    uint64_t commits;           /* COMMITs answered within the window, */
    double commit_seconds;      /* and the time their replies took, cut at the window's end */
    struct slot* slots;
    pthread_t thread;
};

/* Counts an answered operation if it came within the window. */
static void count_op(struct load_client* c, uint64_t bytes) {
    c->calls++;
    if (now_seconds() <= window_end) {
        c->ops++;
        c->bytes += bytes;
    }
}

/* With --ops the limit counts operations begun, not answered, so calls in flight cannot push a
   client past it. Otherwise the clock decides. */
static int window_over(const struct load_client* c) {
    return o.ops_each > 0 ? c->issued >= (uint64_t)o.ops_each : now_seconds() >= window_end;
}

/* --- stat: three dependent calls, one in flight ----------------------------- */

static int run_stat(struct load_client* c) {
    char name[32];
    long files = o.count;
    /* Clients start spread over the files: with 1000 files and 4 clients at 0, 250, 500 and 750. k
       keeps rising and k % files wraps it round. */
    for (long k = (long)c->index * files / o.clients; !window_over(c); ++k) {
        struct handle folder, file;
        uint32_t type;
        uint64_t size;
        c->issued++;
        snprintf(name, sizeof name, "f%06ld", k % files);
        /* The folder is looked up again for each file, as part of what is measured. Two calls are
           counted here and the third in count_op, so a stat adds one operation and three calls. */
        if (nfs3_lookup(&c->rpc, &root, o.name, &folder) != 0) return -1;
        c->calls++;
        if (nfs3_lookup(&c->rpc, &folder, name, &file) != 0) return -1;
        c->calls++;
        if (nfs3_getattr(&c->rpc, &file, &type, &size) != 0) return -1;
        if (type != NF3REG) {
            fprintf(stderr, "GETATTR %s/%s: type %u, not a file\n", o.name, name, type);
            return -1;
        }
        count_op(c, 0);
    }
    return 0;
}

/* --- calls in flight: READ, GETATTR, WRITE ----------------------------------- */

/* The workload's half of a windowed run: one call begun and its slot filled,
 * and the check of its reply (client->rpc.in after the status word). */
struct windowed {
    void (*begin)(struct load_client* c, struct slot* s);
    int (*check)(struct load_client* c, const struct slot* s);
};

/* A shift-and-xor generator of its own per client, so runs repeat the same offsets. A state of 0
   would stay 0 for good; open_client's seed is never 0. */
static uint64_t next_random(struct load_client* c) {
    c->rng ^= c->rng << 13;
    c->rng ^= c->rng >> 7;
    c->rng ^= c->rng << 17;
    return c->rng;
}

static void begin_read(struct load_client* c, struct slot* s) {
    /* Only whole blocks are read, so a remainder at the file's end is left out and each READ can
       be held to a full count. parse_options makes sure there is at least one block, or the %
       below would divide by zero. */
    uint64_t blocks = c->file_size / o.block;
    if (o.random) {
        s->offset = next_random(c) % blocks * o.block;
    } else {
        s->offset = c->next_offset;
        /* Wraps to 0 after the last whole block: 1 MiB in 64 KiB blocks goes from 983040 back to
           0. */
        c->next_offset = (c->next_offset + o.block) % (blocks * o.block);
    }
    s->count = (uint32_t)o.block;
    nfs3_put_read(rpc_begin_call(&c->rpc, NFS_READ), &c->file, s->offset, s->count);
}

static int check_read(struct load_client* c, const struct slot* s) {
    uint32_t count, eof;
    const uint8_t* data;
    /* A short READ fails here, whereas rpc-bench reads on from where it stopped. No later call
       would fetch the missing part. */
    if (nfs3_get_read_result(&c->rpc.in, (uint32_t)o.block, &count, &eof, &data) != 0 || count != s->count) {
        fprintf(stderr, "READ at %llu: a bad reply (count %u of %u)\n", (unsigned long long)s->offset, count, s->count);
        return -1;
    }
    /* scratch is free for this because a client runs a single workload, and reads have no data to
       send. */
    fill_pattern(c->scratch, s->offset, count);
    if (memcmp(c->scratch, data, count) != 0) {
        fprintf(stderr, "READ at %llu: the data is not what was written\n", (unsigned long long)s->offset);
        return -1;
    }
    return 0;
}

static void begin_getattr(struct load_client* c, struct slot* s) {
    /* A reused slot still holds its old count, which would be added to the bytes moved. */
    s->count = 0;
    nfs3_put_handle(rpc_begin_call(&c->rpc, NFS_GETATTR), &c->file);
}

static int check_getattr(struct load_client* c, const struct slot* s) {
    (void)s;
    uint32_t type;
    uint64_t size;
    /* The size is compared with the one prepared before the run, so no other program may change
       the file meanwhile. */
    nfs3_get_fattr(&c->rpc.in, &type, &size);
    if (c->rpc.in.bad || type != NF3REG || size != c->file_size) {
        fprintf(stderr, "GETATTR: type %u, size %llu, not the file of %llu bytes\n", type, (unsigned long long)size,
                (unsigned long long)c->file_size);
        return -1;
    }
    return 0;
}

/* Sequential writes; a file that reaches 1 GiB starts again from 0, so a long
 * run does not fill the disk. The pattern is made once per request. */
static const uint64_t write_wrap = 1ull << 30;

static void begin_write(struct load_client* c, struct slot* s) {
    s->offset = c->next_offset;
    s->count = (uint32_t)o.block;
    /* The offset moves on when the call is made, not when it is answered, so calls in flight
       together ask for different places. */
    c->next_offset = (c->next_offset + o.block) % write_wrap;
    fill_pattern(c->scratch, s->offset, s->count);
    nfs3_put_write(rpc_begin_call(&c->rpc, NFS_WRITE), &c->file, s->offset, c->scratch, s->count);
    c->since_commit += s->count;
    /* Only raises a flag: earlier WRITEs are still unanswered, and the COMMIT has to wait for
       them. With 32 MiB and 64 KiB blocks it is raised at every 512th WRITE. */
    if (o.commit_mib > 0 && c->since_commit >= (uint64_t)o.commit_mib << 20) c->commit_due = 1;
}

static int check_write(struct load_client* c, const struct slot* s) {
    uint8_t verifier[8];
    uint32_t written = nfs3_get_write_result(&c->rpc.in, verifier);
    /* Part of a block taken is a failure here, since the slot is given up and nobody would send
       the rest. */
    if (written != s->count) {
        fprintf(stderr, "WRITE at %llu: %u of %u bytes\n", (unsigned long long)s->offset, written, s->count);
        return -1;
    }
    /* The verifier is kept for the whole run, across COMMITs, so a server that restarts between
       two of them is noticed too. */
    if (c->have_verifier && memcmp(verifier, c->verifier, 8) != 0) {
        fprintf(stderr, "WRITE at %llu: the write verifier changed\n", (unsigned long long)s->offset);
        return -1;
    }
    memcpy(c->verifier, verifier, 8);
    c->have_verifier = 1;
    return 0;
}

/* COMMIT once every WRITE before it is answered (a client commits what it
 * has been told was written). */
static int commit_written(struct load_client* c) {
    c->commit_due = 0;
    c->since_commit = 0;
    c->calls++;
    double sent = now_seconds();
    /* This waits for one matching reply, so nothing else may be in flight on the connection. */
    int result = nfs3_commit(&c->rpc, &c->file, c->have_verifier ? c->verifier : NULL);
    double answered = now_seconds();
    /* A COMMIT across the window's end counts with its inner part: sent at 9.5 s, answered at 10.5
       s, with the end at 10 s, it adds 0.5 s and no commit. One sent after the end adds neither. */
    if (sent < window_end) {
        c->commit_seconds += (answered < window_end ? answered : window_end) - sent;
        if (answered <= window_end) c->commits++;
    }
    return result;
}

/* busy has to be tested as well, because a finished slot keeps its old xid. A NULL means the reply
   belongs to no open call. */
static struct slot* slot_of(struct load_client* c, uint32_t xid) {
    for (int i = 0; i < o.depth; ++i)
        if (c->slots[i].busy && c->slots[i].xid == xid) return &c->slots[i];
    return NULL;
}

static struct slot* free_slot(struct load_client* c) {
    for (int i = 0; i < o.depth; ++i)
        if (!c->slots[i].busy) return &c->slots[i];
    return NULL;
}

/* Keeps up to depth calls in flight until the window ends, then collects
 * what is still out. */
static int run_windowed(struct load_client* c, const struct windowed* w) {
    int in_flight = 0;
    for (;;) {
        int over = window_over(c);
        /* A due COMMIT stops new calls just as the end of the window does, and the replies below
           then bring in_flight down to 0. in_flight < depth guarantees that free_slot finds one. */
        while (!over && !c->commit_due && in_flight < o.depth) {
            struct slot* s = free_slot(c);
            w->begin(c, s);
            /* A connection has one encoder, so each call must be sent before the next begin
               overwrites it. */
            if (rpc_send_call(&c->rpc, "call", &s->xid) != 0) return -1;
            s->busy = 1;
            in_flight++;
            c->issued++;
            /* Asked again after every send, so --ops 5 at depth 4 sends four calls, then one more
               after the first reply, and never a sixth. */
            over = window_over(c);
        }
        /* depth is at least 1, so with the window open an empty connection can only mean that a
           COMMIT is due. If the window is over the COMMIT is left to the caller: run_write sends
           it, commit_probe times its own. */
        if (in_flight == 0) {
            if (over) return 0;
            if (commit_written(c) != 0) return -1;
            continue;
        }
        uint32_t xid;
        if (rpc_receive_reply(&c->rpc, "reply", &xid) != 0) return -1;
        struct slot* s = slot_of(c, xid);
        if (!s) {
            fprintf(stderr, "a reply to xid %u, which no call in flight has\n", xid);
            return -1;
        }
        /* check decodes from client->rpc.in right behind the status word, so it has to follow
           rpc_reply_ok and come before the next receive. */
        if (rpc_reply_ok(&c->rpc, "reply") != 0 || w->check(c, s) != 0) return -1;
        s->busy = 0;
        in_flight--;
        count_op(c, s->count);
    }
}

static const struct windowed reads = {begin_read, check_read};
static const struct windowed getattrs = {begin_getattr, check_getattr};
static const struct windowed writes = {begin_write, check_write};

static int run_write(struct load_client* c) {
    if (run_windowed(c, &writes) != 0) return -1;
    /* Covers the WRITEs since the last COMMIT. It counts as a call, but in a timed run it is sent
       after the window and adds nothing to the commit figures. */
    return commit_written(c);
}

static int run_read(struct load_client* c) { return run_windowed(c, &reads); }
static int run_getattr(struct load_client* c) { return run_windowed(c, &getattrs); }

/* --- the run ---------------------------------------------------------------- */

struct workload {
    const char* name;
    int (*run)(struct load_client* c);
    int needs_file; /* the shared pattern file of read and getattr */
    int own_file;   /* a file of each client's own, removed at the end */
};

/* Order matters: parse_options takes entry 3 for commit-probe, so a new workload belongs behind
   write. commit-probe has no entry because it does not run in client threads. */
static const struct workload workloads[] = {
    {"stat", run_stat, 0, 0},
    {"read", run_read, 1, 0},
    {"getattr", run_getattr, 1, 0},
    {"write", run_write, 0, 1},
};
static const struct workload* workload;

static void* client_thread(void* argument) {
    struct load_client* c = argument;
    pthread_barrier_wait(&start_line);
    /* A client that fails stops alone. The others run on, and main sees the failure after the
       joins. */
    c->failed = workload->run(c) != 0;
    return NULL;
}

/* The server process's user and system time in seconds; -1 if unknown.
 * *user_seconds gets the user part. */
static double server_cpu_seconds(double* user_seconds) {
    if (o.server_pid <= 0) return -1;
    char path[64], text[1024];
    snprintf(path, sizeof path, "/proc/%d/stat", o.server_pid);
    FILE* file = fopen(path, "r");
    if (!file) return -1;
    size_t length = fread(text, 1, sizeof text - 1, file);
    fclose(file);
    text[length] = '\0';
    const char* after_name = strrchr(text, ')'); /* the name may hold spaces and parentheses */
    unsigned long user, system;
    /* Behind the name, eleven fields are passed over before user and system time, both in clock
       ticks. At 100 ticks a second, 250 ticks are 2.5 seconds. */
    if (!after_name || sscanf(after_name + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user, &system) != 2)
        return -1;
    *user_seconds = (double)user / (double)sysconf(_SC_CLK_TCK);
    return (double)(user + system) / (double)sysconf(_SC_CLK_TCK);
}

/* The longest result is 200 characters of name, "-63" and the terminator, which fits the 256 bytes
   both callers give. */
static void file_name(char* out, size_t size, int index) {
    if (workload->own_file) snprintf(out, size, "%s-%d", o.name, index);
    else snprintf(out, size, "%s", o.name);
}

/* The file read and getattr use: written with the pattern unless it already
 * has the size (an earlier run wrote it; the reads check every byte anyway). */
static int prepare_shared_file(struct load_client* c) {
    uint64_t want = (uint64_t)o.count << 20;
    uint32_t type = 0;
    uint64_t size = 0;
    /* A LOOKUP of a name that may not be there yet: its failure is no error. */
    nfs3_put_dirop(rpc_begin_call(&c->rpc, NFS_LOOKUP), &root, o.name);
    /* Only the transport is checked here. rpc_reply_ok would print a missing file as an error, so
       the status word is read directly below. */
    if (rpc_call(&c->rpc, "LOOKUP") != 0) return -1;
    /* Each step needs the one before it, and any that fails leads to writing the file anew. Type
       and size decide, not the contents. */
    if (xdr_get_u32(&c->rpc.in) == 0 && nfs3_get_handle(&c->rpc.in, &c->file) == 0 &&
        nfs3_getattr(&c->rpc, &c->file, &type, &size) == 0 && type == NF3REG && size == want)
        return 0;
    fprintf(stderr, "(writing %s: %ld MiB of the data pattern)\n", o.name, o.count);
    if (nfs3_create(&c->rpc, &root, o.name, &c->file) != 0) return -1;
    return nfs3_write_pattern(&c->rpc, &c->file, want, o.block, c->scratch);
}

static int open_client(struct load_client* c, int index) {
    memset(c, 0, sizeof *c);
    c->rpc.stream.fd = -1; /* nothing to close if what follows fails */
    c->index = index;
    /* The factor is odd and the index small, so no seed is 0 and no two clients share one. */
    c->rng = 0x2545F4914F6CDD1Dull * (uint64_t)(index + 1);
    c->scratch = malloc(o.block);
    c->slots = calloc((size_t)o.depth, sizeof *c->slots);
    /* Returning with one of the two allocated is allowed: close_client frees both, and main calls
       it for the failed client too. */
    if (!c->scratch || !c->slots) return -1;
    const struct rpc_tls_identity* tls = o.use_tls ? &o.tls : NULL;
    /* Gives each connection its own range of xids: client 0 begins above 0x01000000, client 1
       above 0x02000000. */
    return rpc_client_open(&c->rpc, o.address, o.nfs_port, tls, PROGRAM_NFS, 3, o.block, o.timeout,
                           (uint32_t)(index + 1) << 24);
}

static void close_client(struct load_client* c) {
    rpc_client_close(&c->rpc);
    free(c->scratch);
    free(c->slots);
}

/* GETATTR of the top sent right behind a COMMIT of what the writes left
 * unstable: a server that answers calls of one connection one after the
 * other makes the GETATTR wait for the flush. */
static int commit_probe(struct load_client* c) {
    const char* name = o.name;
    if (nfs3_create(&c->rpc, &root, name, &c->file) != 0) return -1;
    /* Turns the size into a number of WRITEs: 8 MiB in 64 KiB blocks is 128, with any remainder
       dropped. It is at least 1, because a block is at most 1 MiB; 0 would mean no limit by count. */
    o.ops_each = (long)(((uint64_t)o.count << 20) / o.block);
    /* No COMMIT may go out on the way, or the probe would have little left to flush. The window's
       end is moved out of reach because the count alone ends this run. */
    o.commit_mib = 0;
    window_end = 1e300;
    if (run_windowed(c, &writes) != 0) return -1;

    uint32_t commit_xid, getattr_xid;
    /* Both times start here, before either send, so getattr_ms includes the sending of the COMMIT. */
    double sent = now_seconds(), commit_at = 0, getattr_at = 0;
    /* The COMMIT is encoded and sent by hand, since nfs3_commit would wait for its reply before
       the GETATTR could go. */
    nfs3_put_commit(rpc_begin_call(&c->rpc, NFS_COMMIT), &c->file);
    if (rpc_send_call(&c->rpc, "COMMIT", &commit_xid) != 0) return -1;
    nfs3_put_handle(rpc_begin_call(&c->rpc, NFS_GETATTR), &root);
    if (rpc_send_call(&c->rpc, "GETATTR", &getattr_xid) != 0) return -1;
    const char* first = NULL;
    for (int replies = 0; replies < 2; ++replies) {
        uint32_t xid;
        if (rpc_receive_reply(&c->rpc, "probe", &xid) != 0) return -1;
        /* Taken before decoding and checking, so the client's own work is not part of the reply
           time. */
        double at = now_seconds();
        /* A time of 0 means not answered yet, so a second reply to the same call falls through to
           the error below. */
        if (xid == commit_xid && commit_at == 0) {
            uint8_t verifier[8];
            if (rpc_reply_ok(&c->rpc, "COMMIT") != 0 || nfs3_get_commit_result(&c->rpc.in, verifier) != 0 ||
                memcmp(verifier, c->verifier, 8) != 0) {
                fprintf(stderr, "COMMIT: a bad reply or not the writes' verifier\n");
                return -1;
            }
            commit_at = at;
            if (!first) first = "commit";
        } else if (xid == getattr_xid && getattr_at == 0) {
            uint32_t type;
            uint64_t size;
            if (rpc_reply_ok(&c->rpc, "GETATTR") != 0) return -1;
            nfs3_get_fattr(&c->rpc.in, &type, &size);
            if (c->rpc.in.bad || type != NF3DIR) {
                fprintf(stderr, "GETATTR of the top: type %u, not a folder\n", type);
                return -1;
            }
            getattr_at = at;
            if (!first) first = "getattr";
        } else {
            fprintf(stderr, "a reply to xid %u, which no call in flight has\n", xid);
            return -1;
        }
    }
    /* The ratio shows whether the GETATTR waited: 2 ms against a COMMIT of 40 ms gives 0.050,
       while a value near 1 means it came back about when the COMMIT did. */
    double commit_ms = (commit_at - sent) * 1000, getattr_ms = (getattr_at - sent) * 1000;
    printf("commit-probe mib=%ld depth=%d commit_ms=%.2f getattr_ms=%.2f getattr_over_commit=%.3f first=%s\n", o.count,
           o.depth, commit_ms, getattr_ms, commit_ms > 0 ? getattr_ms / commit_ms : 0, first);
    return nfs3_remove(&c->rpc, &root, name);
}

static int parse_options(int argc, char** argv) {
    o = (struct options){.address = "127.0.0.1", .clients = 1, .depth = 1, .seconds = 3, .block = 65536,
                         .commit_mib = 32, .timeout = 60};
    int i = 1;
    for (; i < argc && strncmp(argv[i], "--", 2) == 0; ++i) {
        const char* flag = argv[i];
        int more = argc - i - 1;
        if (strcmp(flag, "--random") == 0) o.random = 1;
        else if (strcmp(flag, "--address") == 0 && more >= 1) o.address = argv[++i];
        else if (strcmp(flag, "--export") == 0 && more >= 1) o.export = argv[++i];
        else if (strcmp(flag, "--nfs-port") == 0 && more >= 1) o.nfs_port = atoi(argv[++i]);
        else if (strcmp(flag, "--mount-port") == 0 && more >= 1) o.mount_port = atoi(argv[++i]);
        else if (strcmp(flag, "--clients") == 0 && more >= 1) o.clients = atoi(argv[++i]);
        else if (strcmp(flag, "--depth") == 0 && more >= 1) o.depth = atoi(argv[++i]);
        else if (strcmp(flag, "--seconds") == 0 && more >= 1) o.seconds = atof(argv[++i]);
        else if (strcmp(flag, "--ops") == 0 && more >= 1) o.ops_each = atol(argv[++i]);
        else if (strcmp(flag, "--block") == 0 && more >= 1) o.block = (size_t)atol(argv[++i]);
        else if (strcmp(flag, "--commit-mib") == 0 && more >= 1) o.commit_mib = atol(argv[++i]);
        else if (strcmp(flag, "--server-pid") == 0 && more >= 1) o.server_pid = atoi(argv[++i]);
        else if (strcmp(flag, "--timeout") == 0 && more >= 1) o.timeout = atoi(argv[++i]);
        else if (strcmp(flag, "--tls") == 0 && more >= 3) {
            o.use_tls = 1;
            o.tls.certificate_file = argv[++i];
            o.tls.key_file = argv[++i];
            if (rpc_parse_fingerprint(argv[++i], o.tls.pinned_sha256) != 0) {
                fprintf(stderr, "not a SHA-256 fingerprint: %s\n", argv[i]);
                return -1;
            }
        } else return -1;
    }
    /* The limit of 64 clients keeps (index + 1) << 24 within 32 bits, and 256 calls keep the
       linear slot search short. */
    if (i >= argc || !o.export || o.nfs_port <= 0 || o.mount_port <= 0 || o.clients < 1 || o.clients > 64 ||
        o.depth < 1 || o.depth > 256 || o.seconds <= 0 || o.ops_each < 0 || o.block < 1 || o.block > MAX_BLOCK ||
        o.commit_mib < 0 || o.timeout < 1)
        return -1;
    o.workload = argv[i++];
    int probe = strcmp(o.workload, "commit-probe") == 0;
    workload = NULL;
    for (size_t w = 0; w < sizeof workloads / sizeof *workloads; ++w)
        if (strcmp(o.workload, workloads[w].name) == 0) workload = &workloads[w];
    if (!workload && !probe) return -1;
    /* write takes a name alone; the other workloads take a name and a number, FILES or MIB. */
    int with_count = probe || strcmp(o.workload, "write") != 0;
    if (argc - i != 1 + with_count) return -1;
    o.name = argv[i];
    o.count = with_count ? atol(argv[i + 1]) : 0;
    if (!*o.name || strchr(o.name, '/') || strlen(o.name) > 200 || (with_count && (o.count < 1 || o.count > 1L << 20)))
        return -1;
    /* begin_read and the start offsets in main divide the file into whole blocks, so it must hold
       at least one. */
    if (workload && workload->needs_file && o.block > (uint64_t)o.count << 20) {
        fprintf(stderr, "a request of %zu bytes is larger than the file\n", o.block);
        return -1;
    }
    /* Set only after the tests above, which use a NULL workload to tell the probe apart. */
    if (probe) workload = &workloads[3]; /* its writes are the write workload's, without the commits */
    if (strcmp(o.workload, "stat") == 0 && o.depth != 1) {
        fprintf(stderr, "stat makes three dependent calls: one in flight\n");
        return -1;
    }
    return 0;
}

int main(int argc, char** argv) {
    if (parse_options(argc, argv) != 0) {
        fputs(usage, stderr);
        return 2;
    }
    const struct rpc_tls_identity* tls = o.use_tls ? &o.tls : NULL;
    if (nfs3_mount(o.address, o.mount_port, tls, o.export, o.timeout, &root) != 0) return 1;
    struct load_client* clients = calloc((size_t)o.clients, sizeof *clients);
    if (!clients) return 1;
    int status = 0, opened = 0;
    /* opened is raised even for the client that failed, so the clean-up at the end covers it as
       well. */
    for (; status == 0 && opened < o.clients; ++opened) status = open_client(&clients[opened], opened);
    if (status == 0 && strcmp(o.workload, "commit-probe") == 0) {
        status = commit_probe(&clients[0]);
    } else if (status == 0) {
        /* What each client works on, made before the window opens. */
        if (workload->needs_file) status = prepare_shared_file(&clients[0]);
        for (int i = 0; status == 0 && i < o.clients; ++i) {
            struct load_client* c = &clients[i];
            char name[256];
            file_name(name, sizeof name, i);
            if (workload->own_file) {
                status = nfs3_create(&c->rpc, &root, name, &c->file);
            } else if (workload->needs_file) {
                /* A handle is plain data, so the clients can share the file by copying it; only
                   client 0 looked it up or made it. */
                c->file = clients[0].file;
                c->file_size = (uint64_t)o.count << 20;
                /* Divided in whole blocks first, so each start stays aligned: 1 MiB in 64 KiB
                   blocks with 4 clients starts client 1 at block 16 * 1 / 4 = 4, offset 262144. */
                c->next_offset = c->file_size / o.block * (uint64_t)i / (uint64_t)o.clients * o.block;
            }
        }
        /* One more than the clients, because main waits at the barrier too and thereby opens the
           window. */
        pthread_barrier_init(&start_line, NULL, (unsigned)o.clients + 1);
        int started = 0;
        for (; status == 0 && started < o.clients; ++started)
            if (pthread_create(&clients[started].thread, NULL, client_thread, &clients[started]) != 0) status = -1;
        if (status != 0) {
            fprintf(stderr, "could not start the clients\n");
            return 1; /* the started ones wait at the barrier; the process ends them */
        }
        double user_before = 0, user_after = 0;
        double cpu_before = server_cpu_seconds(&user_before);
        window_start = now_seconds();
        /* In a run by count the end lies out of reach, so count_op counts every answer. */
        window_end = o.ops_each > 0 ? 1e300 : window_start + o.seconds;
        pthread_barrier_wait(&start_line);
        /* Clients come back later than window_end: they still collect the calls in flight, and
           write also sends its last COMMIT. */
        for (int i = 0; i < o.clients; ++i) pthread_join(clients[i].thread, NULL);
        double ended = now_seconds(), cpu_after = server_cpu_seconds(&user_after);
        pthread_barrier_destroy(&start_line);
        uint64_t ops = 0, bytes = 0, calls = 0, commits = 0;
        double commit_seconds = 0;
        for (int i = 0; i < o.clients; ++i) {
            status |= clients[i].failed;
            ops += clients[i].ops;
            bytes += clients[i].bytes;
            calls += clients[i].calls;
            commits += clients[i].commits;
            commit_seconds += clients[i].commit_seconds;
        }
        /* A timed run divides by the window, because later answers are not in ops; a run by count
           divides by the time it really took. 30000 READs of 64 KiB in 3 s are 10000 ops_per_s and
           625 MiB/s. */
        double span = o.ops_each > 0 ? ended - window_start : o.seconds;
        if (status == 0) {
            printf("%s clients=%d depth=%d block=%zu%s seconds=%.2f ops=%llu ops_per_s=%.0f mib_per_s=%.1f calls=%llu",
                   o.workload, o.clients, o.depth, o.block, o.random ? " random=1" : "", span, (unsigned long long)ops,
                   (double)ops / span, (double)bytes / (1 << 20) / span, (unsigned long long)calls);
            /* Processor time is read after the joins, so it is set against all calls and against
               the time up to ended, not against the window's ops and span. */
            if (cpu_before >= 0 && cpu_after >= 0 && calls > 0)
                printf(" server_cpu_us_per_call=%.1f server_cores=%.2f server_user_share=%.2f",
                       (cpu_after - cpu_before) * 1e6 / (double)calls, (cpu_after - cpu_before) / (ended - window_start),
                       cpu_after > cpu_before ? (user_after - user_before) / (cpu_after - cpu_before) : 0.0);
            /* How long the clients waited for their COMMITs: the share of their window. */
            if (strcmp(o.workload, "write") == 0 && o.ops_each == 0)
                printf(" commits=%llu commit_ms=%.1f commit_share=%.3f", (unsigned long long)commits,
                       commits > 0 ? commit_seconds * 1e3 / (double)commits : 0.0,
                       commit_seconds / (span * (double)o.clients));
            printf("\n");
        }
        /* Reached with status 0 only, so a failed run leaves its files on the server. The shared
           file also stays, and a later run of the same size uses it again. */
        for (int i = 0; status == 0 && workload->own_file && i < o.clients; ++i) {
            char name[256];
            file_name(name, sizeof name, i);
            status = nfs3_remove(&clients[i].rpc, &root, name);
        }
    }
    if (status != 0) printf("%s failed\n", o.workload);
    for (int i = 0; i < opened; ++i) close_client(&clients[i]);
    free(clients);
    return status == 0 ? 0 : 1;
}
