/* vantry-bench: one workload against one target, each figure the median of
 * a few repeats, printed as one line of name=value figures that scripts and
 * people both read. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bench_clock.h"
#include "bench_target.h"

/* Parses a command line into one target, one workload and its arguments, then runs that workload
   through a table of function pointers, so the same measuring code serves an NFS server and a
   local folder. main fills the shared target, block and repeats before it calls a workload, and
   closes the target afterwards. Each workload takes clock readings around its calls, stores one
   figure per repeat in a fixed array and prints the medians once the repeats have succeeded. A
   failing operation goes through fail, whose return value travels back to main and decides the
   exit status. */
static const char usage[] =
    "usage: vantry-bench (--nfs URL | --local FOLDER) [--repeat R] [--block BYTES] WORKLOAD ARGS...\n"
    "\n"
    "Targets: --nfs nfs://HOST/EXPORT?version=3&nfsport=N&mountport=M (libnfs, one call in flight),\n"
    "         --local FOLDER (the same operations on the local file system).\n"
    "Paths below are relative to the target's top and start with '/'.\n"
    "\n"
    "Workloads (each prints one line; figures are medians of R repeats, default 3):\n"
    "  browse DIR N    stat DIR/f000000 .. by path (LOOKUP+GETATTR), then list DIR\n"
    "  read FILE       read FILE sequentially in requests of BYTES (default 65536)\n"
    "  write FILE MIB  write MIB MiB sequentially, then commit; FILE is removed afterwards\n"
    "  files DIR N     in a new folder DIR: create, stat and remove N files\n"
    "  churn DIR N     in a new folder DIR: create a file and remove it again, N times, each under a new name\n"
    "  getattr FILE N  N attribute requests on one open file (GETATTR)\n"
    "  stat PATH N     N stats of one path (a LOOKUP per component, then GETATTR)\n"
    "  list DIR N      N listings of DIR\n"
    "  prepare DIR N   (no timing) make the folder DIR with the N empty files browse uses\n"
    "\n"
    "A workload whose procedure the server does not offer prints \"n/a (not served)\".\n";

/* Filled by bench_open_nfs or bench_open_local in main. Each call through it passes target.state
   back, so the workloads need not know which kind of target they measure. */
static struct bench_target target;
/* Upper bound of one read or write request and the size of the transfer buffer. main accepts 1 to
   16777216 (1 << 24) bytes. */
static size_t block = 65536;
/* main keeps this between 1 and 16, because the workloads hold their figures in arrays of 16
   indexed by the repeat number. Raising the limit there means enlarging those arrays too. */
static int repeats = 3;

/* How a workload ends when an operation fails: NOT_SERVED for "not offered", 1 otherwise. */
enum { NOT_SERVED = 3 };
/* Asks not_served first, so a procedure the server lacks gives the n/a line and 3, not an error
   text and 1. Callers return the result unchanged, since main treats NOT_SERVED differently from
   other failures. */
static int fail(const char* workload, const char* what, const char* path) {
    if (target.not_served(target.state)) {
        printf("%s n/a (not served)\n", workload);
        return NOT_SERVED;
    }
    printf("%s failed: %s %s: %s\n", workload, what, path, target.last_error(target.state));
    return 1;
}

/* Pads the index to six digits: index 7 in /d gives /d/f000007. Larger indexes simply get longer,
   so names stay distinct up to the count limit. prepare and browse must both build names here, or
   browse would not find its files. */
static void entry_path(char* out, size_t size, const char* dir, long index) {
    snprintf(out, size, "%s/f%06ld", dir, index);
}

/* Can be run again on the same folder: a failed make_dir is accepted when the folder can be
   stat'ed, and entries already present are skipped. Going from 100 to 150 files therefore creates
   only the last 50. */
static int prepare(const char* dir, long n) {
    char path[1024];
    if (target.make_dir(target.state, dir) != 0 && target.stat_path(target.state, dir, NULL) != 0)
        return fail("prepare", "mkdir", dir);
    for (long i = 0; i < n; ++i) {
        entry_path(path, sizeof path, dir, i);
        if (target.stat_path(target.state, path, NULL) == 0) continue;
        if (target.create_file(target.state, path) != 0) return fail("prepare", "create", path);
    }
    printf("prepare n=%ld done\n", n);
    return 0;
}

/* Expects the folder that prepare made and changes nothing in it. The stat pass and the listing
   share the middle clock reading, so each is timed apart from the other. */
static int browse(const char* dir, long n) {
    double stat_rate[16], list_ms[16];
    char path[1024];
    for (int r = 0; r < repeats; ++r) {
        double start = now_seconds();
        for (long i = 0; i < n; ++i) {
            entry_path(path, sizeof path, dir, i);
            if (target.stat_path(target.state, path, NULL) != 0) return fail("browse", "stat", path);
        }
        double listed = now_seconds();
        long entries = target.list_dir(target.state, dir);
        double end = now_seconds();
        if (entries < 0) return fail("browse", "list", dir);
        /* More entries than n are accepted, as after a prepare with a larger count; fewer mean an
           incomplete listing, whose time would look too good. */
        if (entries < n) {
            printf("browse failed: listed %ld entries of %ld in %s\n", entries, n, dir);
            return 1;
        }
        stat_rate[r] = (double)n / (listed - start);
        list_ms[r] = (end - listed) * 1000;
    }
    /* The entry rate is derived from this median: 1000 entries with a median of 20 ms give 1000 /
       0.02 = 50000 per second. */
    double ms = median(list_ms, repeats);
    printf("browse n=%ld stat_per_s=%.0f list_ms=%.2f list_entries_per_s=%.0f\n", n, median(stat_rate, repeats), ms,
           (double)n / (ms / 1000));
    return 0;
}

/* A server_max of 0 counts as no limit. With a block of 65536, a maximum of 32768 gives 32768 and
   one of 1048576 gives 65536. The result never exceeds block, which is what keeps requests inside
   the callers' buffers. */
static size_t request_size(size_t server_max) {
    return server_max > 0 && server_max < block ? server_max : block;
}

/* Opening and closing lie inside the timed span, the size check after it. Errors leave the loop by
   break instead of returning, so that the buffer is freed on each path after its allocation. */
static int read_file(const char* path) {
    double rate[16];
    uint64_t size = 0;
    char* buffer = malloc(block);
    if (buffer == NULL) return 1;
    int result = 0;
    for (int r = 0; r < repeats && result == 0; ++r) {
        double start = now_seconds();
        struct bench_file* file = target.open_read(target.state, path);
        if (file == NULL) { result = fail("read", "open", path); break; }
        size_t chunk = request_size(target.max_read(target.state));
        /* Doubles as the offset of the next request. It advances by the bytes actually returned,
           so short reads leave no gaps; 0 ends the loop as end of file and a negative value as an
           error. */
        uint64_t total = 0;
        long n;
        while ((n = target.read_at(target.state, file, total, buffer, chunk)) > 0) total += (uint64_t)n;
        target.close_file(target.state, file);
        double end = now_seconds();
        if (n < 0) { result = fail("read", "read", path); break; }
        if (target.stat_path(target.state, path, &size) != 0) { result = fail("read", "stat", path); break; }
        /* A read that stopped early would otherwise be reported as a valid rate. */
        if (total != size) {
            printf("read failed: got %llu bytes of %llu\n", (unsigned long long)total, (unsigned long long)size);
            result = 1;
            break;
        }
        rate[r] = (double)total / (1 << 20) / (end - start);
    }
    free(buffer);
    if (result == 0)
        printf("read mib=%.0f block=%zu mib_per_s=%.1f\n", (double)size / (1 << 20),
               request_size(target.max_read(target.state)), median(rate, repeats));
    return result;
}

/* Writes mib MiB from the same buffer over and over, each request starting at the buffer's first
   byte whatever its file offset. The timed span runs from the open to the end of the commit. */
static int write_file(const char* path, long mib) {
    double rate[16];
    char* buffer = malloc(block);
    if (buffer == NULL) return 1;
    /* The bytes run 1, 8, 15 and so on, and repeat after 256, so the data is not one constant
       value. */
    for (size_t i = 0; i < block; ++i) buffer[i] = (char)(i * 7 + 1);
    /* Widened before the shift so that large counts fit: 3 MiB becomes 3145728 bytes, and the
       largest accepted count stays far below 64 bits. */
    uint64_t want = (uint64_t)mib << 20;
    size_t chunk = block;
    int result = 0;
    for (int r = 0; r < repeats && result == 0; ++r) {
        double start = now_seconds();
        struct bench_file* file = target.open_write(target.state, path);
        if (file == NULL) { result = fail("write", "create", path); break; }
        chunk = request_size(target.max_write(target.state));
        uint64_t total = 0;
        while (total < want) {
            /* Only the last request can be shorter: 1048576 bytes in chunks of 400000 go out as
               400000, 400000 and 248576, if each is written whole. */
            size_t count = want - total < chunk ? (size_t)(want - total) : chunk;
            long n = target.write_at(target.state, file, total, buffer, count);
            /* Zero must end the loop as well as an error, since without progress it would never
               finish. */
            if (n <= 0) break;
            total += (uint64_t)n;
        }
        /* Commits only a complete file; -1 stands in for a commit that was not tried. The clock is
           read afterwards, so data a server has merely buffered does not count as written. */
        int committed = total == want ? target.commit(target.state, file) : -1;
        double end = now_seconds();
        if (total != want || committed != 0) {
            result = fail("write", total != want ? "write" : "commit", path);
            target.close_file(target.state, file);
            break;
        }
        target.close_file(target.state, file);
        uint64_t size = 0;
        if (target.stat_path(target.state, path, &size) != 0 || size != want) {
            printf("write failed: %s holds %llu bytes, not %llu\n", path, (unsigned long long)size,
                   (unsigned long long)want);
            result = 1;
        }
        rate[r] = (double)want / (1 << 20) / (end - start);
        target.remove_file(target.state, path); /* the next repeat starts from nothing */
    }
    free(buffer);
    if (result == 0) printf("write mib=%ld block=%zu mib_per_s=%.1f (commit included)\n", mib, chunk, median(rate, repeats));
    return result;
}

/* Unlike prepare, needs make_dir to succeed, so DIR must not exist yet. Create, stat and remove
   run as separate passes over all n files, which gives each operation its own rate with the folder
   filled. Making and removing the folder is not timed. */
static int files(const char* dir, long n) {
    double create_rate[16], stat_rate[16], remove_rate[16];
    char path[1024];
    for (int r = 0; r < repeats; ++r) {
        if (target.make_dir(target.state, dir) != 0) return fail("files", "mkdir", dir);
        double t0 = now_seconds();
        for (long i = 0; i < n; ++i) {
            entry_path(path, sizeof path, dir, i);
            if (target.create_file(target.state, path) != 0) return fail("files", "create", path);
        }
        double t1 = now_seconds();
        for (long i = 0; i < n; ++i) {
            entry_path(path, sizeof path, dir, i);
            if (target.stat_path(target.state, path, NULL) != 0) return fail("files", "stat", path);
        }
        double t2 = now_seconds();
        for (long i = 0; i < n; ++i) {
            entry_path(path, sizeof path, dir, i);
            if (target.remove_file(target.state, path) != 0) return fail("files", "remove", path);
        }
        double t3 = now_seconds();
        /* Frees the name again for the make_dir of the next repeat. */
        if (target.remove_dir(target.state, dir) != 0) return fail("files", "rmdir", dir);
        create_rate[r] = (double)n / (t1 - t0);
        stat_rate[r] = (double)n / (t2 - t1);
        remove_rate[r] = (double)n / (t3 - t2);
    }
    printf("files n=%ld create_per_s=%.0f stat_per_s=%.0f remove_per_s=%.0f\n", n, median(create_rate, repeats),
           median(stat_rate, repeats), median(remove_rate, repeats));
    return 0;
}

/* Removes each file before creating the next, so the folder holds at most one of them, where the
   files workload fills it first. One unit of the rate is a create plus a remove: 1000 pairs in 2 s
   print as 500. */
static int churn(const char* dir, long n) {
    double rate[16];
    char path[1024];
    for (int r = 0; r < repeats; ++r) {
        if (target.make_dir(target.state, dir) != 0) return fail("churn", "mkdir", dir);
        double t0 = now_seconds();
        for (long i = 0; i < n; ++i) {
            entry_path(path, sizeof path, dir, i);
            if (target.create_file(target.state, path) != 0) return fail("churn", "create", path);
            if (target.remove_file(target.state, path) != 0) return fail("churn", "remove", path);
        }
        double t1 = now_seconds();
        if (target.remove_dir(target.state, dir) != 0) return fail("churn", "rmdir", dir);
        rate[r] = (double)n / (t1 - t0);
    }
    printf("churn n=%ld pairs_per_s=%.0f\n", n, median(rate, repeats));
    return 0;
}

/* The single calls a profile counts: GETATTR on an open file, a stat by path
 * (one LOOKUP per component, then GETATTR), a whole listing. */
enum single_call { CALL_GETATTR, CALL_STAT, CALL_LIST };

/* Runs one kind of call n times per repeat. Only CALL_GETATTR opens a file, once and before the
   clock starts; for the others file stays NULL. A failed call sets result, which ends both loops
   but still reaches the close below. */
static int single(const char* workload, enum single_call call, const char* path, long n) {
    double rate[16];
    struct bench_file* file = NULL;
    if (call == CALL_GETATTR && (file = target.open_read(target.state, path)) == NULL)
        return fail(workload, "open", path);
    int result = 0;
    for (int r = 0; r < repeats && result == 0; ++r) {
        double start = now_seconds();
        for (long i = 0; i < n && result == 0; ++i) {
            /* Brings two conventions together: get_attr and stat_path return 0 on success, while
               list_dir returns an entry count, so an empty folder's 0 is a success there. */
            int ok = call == CALL_GETATTR ? target.get_attr(target.state, file) == 0
                     : call == CALL_STAT  ? target.stat_path(target.state, path, NULL) == 0
                                          : target.list_dir(target.state, path) >= 0;
            if (!ok) result = fail(workload, workload, path);
        }
        rate[r] = (double)n / (now_seconds() - start);
    }
    if (file != NULL) target.close_file(target.state, file);
    /* A whole listing is one call of many pages: its time says more than its rate. */
    if (result == 0)
        printf("%s n=%ld calls_per_s=%.0f ms_per_call=%.2f\n", workload, n, median(rate, repeats),
               1000 / median(rate, repeats));
    return result;
}

/* Returns 1 to 10000000, or -1 for anything else: "250" gives 250, while "", "12x", "0" and "-5"
   give -1. errno is cleared first because strtol reports overflow through it and leaves an old
   value standing on success. */
static long count_argument(const char* text) {
    char* end = NULL;
    errno = 0;
    long value = strtol(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && value > 0 && value <= 10000000 ? value : -1;
}

int main(int argc, char** argv) {
    const char* nfs_url = NULL;
    const char* local_folder = NULL;
    int i = 1;
    /* Stops at the first argument without a leading "--", which becomes the workload. A missing
       value or an unknown option also ends the loop, and that option then stands in the workload's
       place and ends in the usage text. */
    for (; i < argc && strncmp(argv[i], "--", 2) == 0; ++i) {
        if (strcmp(argv[i], "--help") == 0) {
            fputs(usage, stdout);
            return 0;
        }
        if (i + 1 >= argc) break;
        if (strcmp(argv[i], "--nfs") == 0) nfs_url = argv[++i];
        else if (strcmp(argv[i], "--local") == 0) local_folder = argv[++i];
        else if (strcmp(argv[i], "--repeat") == 0) repeats = (int)count_argument(argv[++i]);
        else if (strcmp(argv[i], "--block") == 0) block = (size_t)count_argument(argv[++i]);
        else break;
    }
    /* The first comparison is true when both targets or neither were given. A bad --repeat arrives
       as -1 and fails the lower bound; a bad --block arrives as -1 cast to size_t, a huge value
       that fails the upper one. */
    if ((nfs_url == NULL) == (local_folder == NULL) || repeats < 1 || repeats > 16 || block < 1 ||
        block > (1 << 24) || i >= argc) {
        fputs(usage, stderr);
        return 2;
    }
    const char* workload = argv[i];
    const char* path = i + 1 < argc ? argv[i + 1] : NULL;
    long n = i + 2 < argc ? count_argument(argv[i + 2]) : -1;
    /* read is the one workload without a count, so it needs exactly one argument after its name
       and the others exactly two. An extra argument is refused, too. */
    int with_count = strcmp(workload, "read") != 0;
    if (path == NULL || path[0] != '/' || (with_count && n < 0) || i + 2 + with_count != argc) {
        fputs(usage, stderr);
        return 2;
    }
    /* Opened only after the arguments have passed, so a usage error does not touch the server or
       the folder. */
    if ((nfs_url != NULL ? bench_open_nfs(nfs_url, &target) : bench_open_local(local_folder, &target)) != 0)
        return 1;
    int result;
    if (strcmp(workload, "browse") == 0) result = browse(path, n);
    else if (strcmp(workload, "read") == 0) result = read_file(path);
    else if (strcmp(workload, "write") == 0) result = write_file(path, n);
    else if (strcmp(workload, "files") == 0) result = files(path, n);
    else if (strcmp(workload, "churn") == 0) result = churn(path, n);
    else if (strcmp(workload, "getattr") == 0) result = single(workload, CALL_GETATTR, path, n);
    else if (strcmp(workload, "stat") == 0) result = single(workload, CALL_STAT, path, n);
    else if (strcmp(workload, "list") == 0) result = single(workload, CALL_LIST, path, n);
    else if (strcmp(workload, "prepare") == 0) result = prepare(path, n);
    else {
        /* An unknown workload name is noticed only here, with the target already open, so it sets
           result rather than returning and the close below still runs. */
        fputs(usage, stderr);
        result = 2;
    }
    bench_close(&target);
    fflush(stdout);
    /* "not served" is an answer, not a failure: the run goes on. */
    return result == NOT_SERVED && strcmp(workload, "prepare") != 0 ? 0 : result;
}
