/* A minimal host: serves one folder, given on the command line as an
 * ordinary path, to an NFS version 3 client until Ctrl-C or SIGTERM.
 *
 *   share_folder PORTMAP_PORT FOLDER
 *
 * The library wants a staging folder of the host's own as the base of its
 * root share (it removes the root share at unload), so the folder itself is
 * shared as an item named after its last component. */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <vantryserver.h>

static void *RunServer(void *unused) {
    (void)unused;
    int32_t code = Start("\\share\\", "/");  /* blocks until Stop */
    if (code != 0) {
        fprintf(stderr, "Start failed: %d (%s)\n", code, GetVantryServerErrorInfo((uint32_t)code));
        kill(getpid(), SIGTERM);
    }
    return NULL;
}

static int32_t OnEvent(const char *eventJson) {
    printf("event: %s\n", eventJson);
    fflush(stdout);
    return 0; /* admit every client */
}

/* UTF-8 to UTF-16, as Share takes its texts; false when it does not fit. */
static int ToUtf16(const char *text, VantryWideChar *out, size_t size) {
    size_t n = 0;
    const unsigned char *p = (const unsigned char *)text;
    while (*p != 0) {
        uint32_t cp = *p++;
        int more = cp >= 0xF0 ? 3 : cp >= 0xE0 ? 2 : cp >= 0xC0 ? 1 : 0;
        if (more > 0) cp &= 0x3Fu >> more;
        for (; more > 0 && (*p & 0xC0) == 0x80; --more) cp = (cp << 6) | (*p++ & 0x3Fu);
        if (n + 3 > size) return 0;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out[n++] = (VantryWideChar)(0xD800 + (cp >> 10));
            out[n++] = (VantryWideChar)(0xDC00 + (cp & 0x3FF));
        } else {
            out[n++] = (VantryWideChar)cp;
        }
    }
    out[n] = 0;
    return 1;
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s PORTMAP_PORT FOLDER\n", argv[0]);
        return 2;
    }
    char folder[1024];
    snprintf(folder, sizeof folder, "%s", argv[2]);
    for (size_t n = strlen(folder); n > 1 && folder[n - 1] == '/'; --n) folder[n - 1] = 0;
    const char *name = strrchr(folder, '/');
    name = name != NULL ? name + 1 : folder;
    if (folder[0] != '/' || name[0] == 0) {
        fprintf(stderr, "FOLDER must be an absolute path of a folder below /\n");
        return 2;
    }

    /* The staging folder: base of the root share, with the entry of the item's name. */
    char staging[] = "/tmp/share-folder-XXXXXX";
    char root[sizeof staging + 8], placeholder[4096];
    if (mkdtemp(staging) == NULL) return 1;
    snprintf(root, sizeof root, "%s/share", staging);
    snprintf(placeholder, sizeof placeholder, "%s/%s", root, name);
    if (mkdir(root, 0700) != 0 || mkdir(placeholder, 0700) != 0) return 1;

    /* Signals are taken by sigwait below, never by a handler that could call Stop. */
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, NULL);

    int32_t code = Init("127.0.0.1", (uint32_t)atoi(argv[1]), staging);
    if (code != 0) {
        fprintf(stderr, "Init failed: %d (%s)\n", code, GetVantryServerErrorInfo((uint32_t)code));
        return 1;
    }
    SetCallbackFunction(OnEvent);
    pthread_t server;
    if (pthread_create(&server, NULL, RunServer, NULL) != 0) return 1;

    /* Share works once Start runs; until then it answers "not started". */
    VantryWideChar wideName[1024], widePath[1024], sharePath[1040];
    char share[1040];
    snprintf(share, sizeof share, "\\share\\%s", name);
    if (!ToUtf16(name, wideName, 1024) || !ToUtf16(folder, widePath, 1024) || !ToUtf16(share, sharePath, 1040))
        return 1;
    int64_t shared = VANTRY_SHARE_NOT_STARTED;
    for (int i = 0; i < 500 && shared == VANTRY_SHARE_NOT_STARTED; ++i) {
        shared = Share(wideName, widePath, sharePath);
        if (shared == VANTRY_SHARE_NOT_STARTED) nanosleep(&(struct timespec){0, 10 * 1000 * 1000}, NULL);
    }
    int status = 0;
    if (shared != 0) {
        fprintf(stderr, "Share failed: %d (%s)\n", (int)shared, GetVantryServerErrorInfo((uint32_t)shared));
        status = 1;
    } else {
        printf("sharing %s as /%s\n", folder, name);
        fflush(stdout);
        int signal = 0;
        sigwait(&signals, &signal);
    }

    Stop();
    pthread_join(server, NULL);
    Destroy();
    /* The staging folder holds only what this program made; the library
     * would remove the root share at unload, but not the folder above it. */
    rmdir(placeholder);
    rmdir(root);
    rmdir(staging);
    return status;
}
