/* vantry-start-bench: a host's start-up with the identity store as it lies
 * on disk, and the first resolution of a handle that only the store's
 * records lead to. It loads the library, calls Init and Start, shares DATA
 * as "data" (TLS off: the ssl_disable marker in APPDATA, which the caller
 * sets) and then, by mode:
 *   record PATH HANDLE-FILE   LOOKUPs PATH below the share and saves the
 *                             handle (hex) in HANDLE-FILE
 *   resolve HANDLE-FILE       GETATTR of the saved handle, the first call
 *                             after the start (the table holds no name of
 *                             it: it is found from the records), then again
 * and prints one line of figures, times in ms from before the load:
 *   start mode=M loaded_ms= init_ms= serving_ms= [first_getattr_ms= again_getattr_ms= found=0|1]
 * With --kill it ends by SIGKILL after the figures, as a crash leaves the
 * store (the next Init checks it); else Stop and Destroy, a clean close.
 *
 *   vantry-start-bench LIBRARY STAGING DATA PORTMAP-PORT MODE ARGS... [--kill]
 */
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bench_clock.h"
#include "rpc_client.h"
#include "vantryserver.h"

#define EXPORT_ENTRY(name) __typeof__(&name) name;
static struct {
    EXPORT_ENTRY(Init)
    EXPORT_ENTRY(Start)
    EXPORT_ENTRY(Stop)
    EXPORT_ENTRY(Destroy)
    EXPORT_ENTRY(Share)
    EXPORT_ENTRY(SetCallbackFunction)
} api;

static double started_at;
static _Atomic double serving_at;
static atomic_int serving, nfs_port, mount_port;

/* The number after "KEY" : " in an event text, 0 if none. */
static int port_of(const char* json, const char* key) {
    char pattern[32];
    snprintf(pattern, sizeof pattern, "\"%s\" : \"", key);
    const char* at = strstr(json, pattern);
    return at != NULL ? atoi(at + strlen(pattern)) : 0;
}

static int32_t on_event(const char* json) {
    if (strstr(json, "\"Serving\"") != NULL) {
        nfs_port = port_of(json, "nfs");
        mount_port = port_of(json, "mount");
        serving_at = now_seconds();
        serving = 1;
    }
    return 0;
}

static void* run_server(void* unused) {
    (void)unused;
    int32_t code = api.Start("\\share\\", "/");
    if (code != 0) fprintf(stderr, "Start failed: %d\n", code);
    if (!serving) serving = -1;
    return NULL;
}

/* UTF-16 of an ASCII text (the bench's paths are ASCII). */
static VantryWideChar* wide(const char* text) {
    size_t n = strlen(text);
    VantryWideChar* out = calloc(n + 1, sizeof *out);
    for (size_t i = 0; out != NULL && i < n; ++i) out[i] = (VantryWideChar)(unsigned char)text[i];
    return out;
}

static double ms_since_start(double at) { return (at - started_at) * 1000; }

static int save_handle(const char* file, const struct handle* h) {
    FILE* out = fopen(file, "w");
    if (out == NULL) return -1;
    for (uint32_t i = 0; i < h->length; ++i) fprintf(out, "%02x", h->bytes[i]);
    fputc('\n', out);
    return fclose(out);
}

static int load_handle(const char* file, struct handle* h) {
    FILE* in = fopen(file, "r");
    if (in == NULL) return -1;
    unsigned byte;
    h->length = 0;
    while (h->length < FH_LIMIT && fscanf(in, "%2x", &byte) == 1) h->bytes[h->length++] = (uint8_t)byte;
    fclose(in);
    return h->length > 0 ? 0 : -1;
}

int main(int argc, char** argv) {
    int kill_at_end = argc > 1 && strcmp(argv[argc - 1], "--kill") == 0;
    if (kill_at_end) --argc;
    if (argc < 7 || (strcmp(argv[5], "record") == 0 ? argc != 8 : strcmp(argv[5], "resolve") != 0 || argc != 7)) {
        fprintf(stderr, "usage: %s LIBRARY STAGING DATA PORTMAP-PORT (record PATH | resolve) HANDLE-FILE [--kill]\n",
                argv[0]);
        return 2;
    }
    const char *library = argv[1], *staging = argv[2], *data = argv[3], *mode = argv[5];
    const char* handle_file = argv[argc - 1];
    int record = strcmp(mode, "record") == 0;

    started_at = now_seconds();
    void* loaded = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (loaded == NULL) {
        fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
#define RESOLVE(name)                                                \
    if ((api.name = (__typeof__(&name))dlsym(loaded, #name)) == NULL) { \
        fprintf(stderr, "no export %s\n", #name);                    \
        return 1;                                                    \
    }
    RESOLVE(Init) RESOLVE(Start) RESOLVE(Stop) RESOLVE(Destroy) RESOLVE(Share) RESOLVE(SetCallbackFunction)
    double loaded_at = now_seconds();

    /* The root local folder and the item's placeholder in it. */
    char base[1024], root[1100], placeholder[1200];
    snprintf(base, sizeof base, "%s/", staging);
    snprintf(root, sizeof root, "%sshare", base);
    snprintf(placeholder, sizeof placeholder, "%s/data", root);
    mkdir(staging, 0700);
    mkdir(root, 0700);
    mkdir(placeholder, 0700);

    int32_t code = api.Init("127.0.0.1", (uint32_t)atoi(argv[4]), base);
    double init_at = now_seconds();
    if (code != 0) {
        fprintf(stderr, "Init failed: %d\n", code);
        return 1;
    }
    api.SetCallbackFunction(on_event);
    pthread_t server;
    pthread_create(&server, NULL, run_server, NULL);
    for (int waited = 0; serving == 0 && waited < 1200000; ++waited) usleep(100);
    if (serving != 1) {
        fprintf(stderr, "the server did not serve\n");
        return 1;
    }
    VantryWideChar *name = wide("data"), *real = wide(data), *share_path = wide("\\share\\data");
    int64_t shared = api.Share(name, real, share_path);
    if (shared != 0) {
        fprintf(stderr, "Share failed: %lld\n", (long long)shared);
        return 1;
    }

    struct handle top, h;
    struct rpc_client client;
    if (nfs3_mount("127.0.0.1", mount_port, NULL, "/data", 30, &top) != 0 ||
        rpc_client_open(&client, "127.0.0.1", nfs_port, NULL, PROGRAM_NFS, 3, 4096, 30, 0x51000000u) != 0)
        return 1;
    printf("start mode=%s loaded_ms=%.1f init_ms=%.1f serving_ms=%.1f", mode, ms_since_start(loaded_at),
           ms_since_start(init_at), ms_since_start(serving_at));
    int result = 0;
    if (record) {
        /* Each component of PATH in turn, from the share's top. */
        char path[1024];
        snprintf(path, sizeof path, "%s", argv[6]);
        h = top;
        for (char* part = strtok(path, "/"); part != NULL && result == 0; part = strtok(NULL, "/")) {
            struct handle folder = h;
            result = nfs3_lookup(&client, &folder, part, &h);
        }
        if (result == 0) result = save_handle(handle_file, &h);
    } else if (load_handle(handle_file, &h) != 0) {
        result = -1;
    } else {
        uint32_t type;
        uint64_t size;
        double before = now_seconds();
        int found = nfs3_getattr(&client, &h, &type, &size) == 0;
        double first = now_seconds();
        int again = nfs3_getattr(&client, &h, &type, &size) == 0;
        double second = now_seconds();
        printf(" first_getattr_ms=%.3f again_getattr_ms=%.3f found=%d", (first - before) * 1000,
               (second - first) * 1000, found && again);
    }
    printf("\n");
    fflush(stdout);
    rpc_client_close(&client);
    if (kill_at_end) raise(SIGKILL);
    api.Stop();
    pthread_join(server, NULL);
    api.Destroy();
    return result == 0 ? 0 : 1;
}
