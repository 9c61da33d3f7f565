/* vantry-reply-memory: what replies that nobody reads cost the server, and
 * whether it gives that memory back. C connections each send D READDIRPLUS
 * calls of one large folder (1 MiB pages asked) and never read a reply; the
 * server's resident memory is sampled while they hold, and again after they
 * have all closed, for R rounds. */
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "bench_clock.h"
#include "rpc_client.h"

static const char usage[] =
    "usage: vantry-reply-memory --nfs-port N --mount-port M --export PATH --folder NAME --server-pid PID\n"
    "                           [--clients C] [--depth D] [--rounds R] [--hold SECONDS]\n"
    "C connections (default 64) each send D READDIRPLUS calls (default 16) of the folder NAME in the\n"
    "export's top, asking 1 MiB pages, and read no reply for SECONDS (default 5); then all close and\n"
    "the server settles until its connections have ended. R rounds (default 3). Prints the server's\n"
    "resident memory\n"
    "(VmRSS, KiB): idle before, the peak while the connections hold and what is left after each round,\n"
    "after a first round that warms up what stays by design.\n";

enum { NFS_READDIRPLUS = 17, PAGE_BYTES = 1 << 20 };

static long resident_kib(int pid) {
    char path[64], line[256];
    snprintf(path, sizeof path, "/proc/%d/status", pid);
    FILE* status = fopen(path, "r");
    long kib = -1;
    if (status == NULL) return -1;
    while (fgets(line, sizeof line, status) != NULL)
        if (sscanf(line, "VmRSS: %ld", &kib) == 1) break;
    fclose(status);
    return kib;
}

/* The server's threads: a connection's end with its workers. */
static int thread_count(int pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task", pid);
    DIR* tasks = opendir(path);
    int count = 0;
    if (tasks == NULL) return -1;
    for (struct dirent* entry; (entry = readdir(tasks)) != NULL;)
        if (entry->d_name[0] != '.') ++count;
    closedir(tasks);
    return count;
}

/* Waits (up to two minutes) until the server is back to `idle` threads:
 * every connection has ended, its calls included. */
static void settle(int pid, int idle) {
    for (int waited = 0; waited < 1200 && thread_count(pid) > idle; ++waited) usleep(100 * 1000);
    sleep(1);
}

/* The highest resident memory seen while sampling every 100 ms for
 * `seconds`, and the most threads seen in *threads. */
static long peak_over(int pid, double seconds, int* threads) {
    long peak = resident_kib(pid);
    double end = now_seconds() + seconds;
    *threads = thread_count(pid);
    while (now_seconds() < end) {
        usleep(100 * 1000);
        long now = resident_kib(pid);
        int count = thread_count(pid);
        if (now > peak) peak = now;
        if (count > *threads) *threads = count;
    }
    return peak;
}

int main(int argc, char** argv) {
    const char *address = "127.0.0.1", *export = NULL, *folder_name = NULL;
    int nfs_port = 0, mount_port = 0, pid = 0, clients = 64, depth = 16, rounds = 3;
    double hold = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        const char *name = argv[i], *value = argv[i + 1];
        if (strcmp(name, "--nfs-port") == 0) nfs_port = atoi(value);
        else if (strcmp(name, "--mount-port") == 0) mount_port = atoi(value);
        else if (strcmp(name, "--export") == 0) export = value;
        else if (strcmp(name, "--folder") == 0) folder_name = value;
        else if (strcmp(name, "--server-pid") == 0) pid = atoi(value);
        else if (strcmp(name, "--clients") == 0) clients = atoi(value);
        else if (strcmp(name, "--depth") == 0) depth = atoi(value);
        else if (strcmp(name, "--rounds") == 0) rounds = atoi(value);
        else if (strcmp(name, "--hold") == 0) hold = atof(value);
        else {
            fputs(usage, stderr);
            return 2;
        }
    }
    if (nfs_port <= 0 || mount_port <= 0 || export == NULL || folder_name == NULL || pid <= 0 || clients <= 0 ||
        depth <= 0) {
        fputs(usage, stderr);
        return 2;
    }
    struct handle root, folder;
    if (nfs3_mount(address, mount_port, NULL, export, 30, &root) != 0) return 1;
    struct rpc_client* connections = calloc((size_t)clients, sizeof *connections);
    if (connections == NULL) return 1;
    {
        struct rpc_client first;
        if (rpc_client_open(&first, address, nfs_port, NULL, PROGRAM_NFS, 3, 4096, 30, 1) != 0) return 1;
        if (nfs3_lookup(&first, &root, folder_name, &folder) != 0) return 1;
        rpc_client_close(&first);
    }
    sleep(1);
    const int idle_threads = thread_count(pid);
    printf("idle rss_kib=%ld threads=%d\n", resident_kib(pid), idle_threads);
    /* Round 0 warms up what stays by design (the kept listings, the
     * allocator's arenas of the threads): the idle figure the rounds after
     * it are held to is taken after it. */
    for (int round = 0; round <= rounds; ++round) {
        int opened = 0;
        for (; opened < clients; ++opened) {
            struct rpc_client* c = &connections[opened];
            if (rpc_client_open(c, address, nfs_port, NULL, PROGRAM_NFS, 3, 4096, 30,
                                (uint32_t)(round * 1000000 + opened * 1000)) != 0)
                break;
            int sent = 0;
            for (; sent < depth; ++sent) {
                struct xdr_out* out = rpc_begin_call(c, NFS_READDIRPLUS);
                nfs3_put_handle(out, &folder);
                xdr_put_u64(out, 0); /* cookie */
                xdr_put_u64(out, 0); /* cookie verifier */
                xdr_put_u32(out, PAGE_BYTES);
                xdr_put_u32(out, PAGE_BYTES);
                uint32_t xid;
                if (rpc_send_call(c, "READDIRPLUS", &xid) != 0) break;
            }
            if (sent < depth) {
                rpc_client_close(c);
                break;
            }
        }
        int threads = 0;
        long peak = peak_over(pid, hold, &threads);
        for (int i = 0; i < opened; ++i) rpc_client_close(&connections[i]);
        settle(pid, idle_threads);
        long after = resident_kib(pid);
        if (round == 0)
            printf("warm-up connections=%d calls_each=%d peak_rss_kib=%ld peak_threads=%d idle_after_rss_kib=%ld\n",
                   opened, depth, peak, threads, after);
        else
            printf("round %d connections=%d calls_each=%d peak_rss_kib=%ld peak_threads=%d after_close_rss_kib=%ld\n",
                   round, opened, depth, peak, threads, after);
        fflush(stdout);
    }
    free(connections);
    return 0;
}
