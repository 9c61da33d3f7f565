/* A minimal host: serves one folder, given on the command line as an
 * ordinary path, to one NFS version 3 client until Ctrl-C or SIGTERM.
 *
 *   share_folder PORTMAP_PORT FOLDER [CLIENT_FINGERPRINT]
 *
 * Every connection runs inside TLS (unless the ssl_disable marker file
 * switches it off), and only the client whose certificate has the SHA-256
 * fingerprint given here is served: as third argument or in the environment
 * variable VANTRY_CLIENT_FINGERPRINT, as 64 hex digits or as
 * `openssl x509 -noout -fingerprint -sha256 -in client.crt` prints it. The
 * program prints the server's own fingerprint, for the client to check.
 *
 * The library wants a staging folder of the host's own as the base of its
 * root share (it removes the root share at unload), so the folder itself is
 * shared as an item named after its last component. */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <vantryserver.h>

enum { kStartWaitSteps = 500, kStartWaitStepMs = 10 }; /* Start gets 5 s to open its ports */

static atomic_int gStartEnded;  /* set once Start has returned */
static atomic_int gStartResult;
static atomic_int gNfsPort, gMountPort; /* from the Serving event: set once the server serves */

static void *RunServer(void *unused) {
    (void)unused;
    atomic_store(&gStartResult, Start("\\share\\", "/")); /* blocks until Stop */
    atomic_store(&gStartEnded, 1);
    if (atomic_load(&gStartResult) != 0) kill(getpid(), SIGTERM); /* wake the main thread's sigwait */
    return NULL;
}

/* The number in the text of the event's field NAME ("nfs" : "52049"), or 0. */
static int PortField(const char *eventJson, const char *name) {
    char key[32];
    snprintf(key, sizeof key, "\"%s\" : \"", name);
    const char *at = strstr(eventJson, key);
    return at != NULL ? atoi(at + strlen(key)) : 0;
}

static int32_t OnEvent(const char *eventJson) {
    if (strstr(eventJson, "\"type\" : \"Serving\"") != NULL) {
        /* Start serves: the ports it took, which are not always the first ones it tried. */
        atomic_store(&gMountPort, PortField(eventJson, "mount"));
        atomic_store(&gNfsPort, PortField(eventJson, "nfs"));
    }
    printf("event: %s\n", eventJson);
    fflush(stdout);
    return 0; /* admit every client that passes the fingerprint check */
}

static int Failed(const char *call, int64_t code) {
    fprintf(stderr, "%s failed: %d (%s)\n", call, (int)code, GetVantryServerErrorInfo((uint32_t)code));
    return 1;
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

/* The fingerprint part of what openssl prints ("sha256 Fingerprint=AB:CD:..."),
 * or the text itself. */
static const char *FingerprintPart(const char *text) {
    const char *equals = strrchr(text, '=');
    return equals != NULL ? equals + 1 : text;
}

static void PrintHowToConnect(const char *serverFingerprint, int portmapPort, int nfsPort, int mountPort) {
    printf("server fingerprint: %s\n", serverFingerprint);
    printf("to connect with TLS on, from the folder with client.crt and client.key:\n"
           "  1. fetch the server's certificate and check that its fingerprint is the line above:\n"
           "     openssl s_client -connect 127.0.0.1:%d -cert client.crt -key client.key </dev/null 2>/dev/null"
           " | openssl x509 > server.crt\n"
           "     openssl x509 -in server.crt -noout -fingerprint -sha256\n"
           "  2. one tunnel a port that accepts that server only (NFS on port %d, MOUNT on port %d;\n"
           "     nodelay: without it small requests wait for the peer's acknowledgement):\n"
           "     socat TCP-LISTEN:20490,bind=127.0.0.1,reuseaddr,fork,nodelay OPENSSL:127.0.0.1:%d,cert=client.crt,"
           "key=client.key,cafile=server.crt,commonname=Nadrix,nodelay &\n"
           "     socat TCP-LISTEN:20491,bind=127.0.0.1,reuseaddr,fork,nodelay OPENSSL:127.0.0.1:%d,cert=client.crt,"
           "key=client.key,cafile=server.crt,commonname=Nadrix,nodelay &\n"
           "  3. nfs-ls -R \"nfs://127.0.0.1/?version=3&nfsport=20490&mountport=20491\"\n",
           portmapPort, nfsPort, mountPort, nfsPort, mountPort);
    fflush(stdout);
}

int main(int argc, char **argv) {
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: %s PORTMAP_PORT FOLDER [CLIENT_FINGERPRINT]\n", argv[0]);
        return 2;
    }
    const int portmapPort = atoi(argv[1]);
    const char *client = argc == 4 ? argv[3] : getenv("VANTRY_CLIENT_FINGERPRINT");
    char folder[1024];
    snprintf(folder, sizeof folder, "%s", argv[2]);
    for (size_t n = strlen(folder); n > 1 && folder[n - 1] == '/'; --n) folder[n - 1] = 0;
    const char *name = strrchr(folder, '/');
    name = name != NULL ? name + 1 : folder;
    if (folder[0] != '/' || name[0] == 0 || portmapPort <= 0 || portmapPort > 65535) {
        fprintf(stderr, "PORTMAP_PORT must be a port and FOLDER an absolute path of a folder below /\n");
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

    int status = 1;
    int32_t code = Init("127.0.0.1", (uint32_t)portmapPort, staging);
    if (code != 0) {
        Failed("Init", code);
        goto removeStaging;
    }
    SetCallbackFunction(OnEvent);
    if (client != NULL && client[0] != 0) {
        if ((code = SetPeerCertFp(FingerprintPart(client))) != 0) {
            Failed("SetPeerCertFp", code);
            status = 2;
            goto destroy;
        }
        printf("allowed client: %s\n", FingerprintPart(client));
    } else {
        printf("no client fingerprint given (third argument or VANTRY_CLIENT_FINGERPRINT): with TLS on, the\n"
               "default, no client is served\n");
    }
    char fingerprint[65];
    if ((code = GetCertFp(fingerprint, sizeof fingerprint)) != 0) {
        Failed("GetCertFp", code);
        goto destroy;
    }

    pthread_t server;
    if (pthread_create(&server, NULL, RunServer, NULL) != 0) goto destroy;
    /* The Serving event says that Start serves, and on which ports; a Start
     * that fails returns at once: wait for either, a bounded time. */
    for (int i = 0; i < kStartWaitSteps && !atomic_load(&gStartEnded) && atomic_load(&gNfsPort) == 0; ++i)
        nanosleep(&(struct timespec){0, kStartWaitStepMs * 1000 * 1000}, NULL);
    VantryWideChar wideName[1024], widePath[1024], sharePath[1040];
    char share[1040];
    snprintf(share, sizeof share, "\\share\\%s", name);
    int64_t shared = VANTRY_SHARE_NOT_STARTED;
    if (atomic_load(&gNfsPort) != 0 && ToUtf16(name, wideName, 1024) && ToUtf16(folder, widePath, 1024) &&
        ToUtf16(share, sharePath, 1040))
        shared = Share(wideName, widePath, sharePath);
    if (atomic_load(&gStartEnded)) {
        Failed("Start", atomic_load(&gStartResult));
    } else if (shared != 0) {
        Failed("Share", shared);
    } else {
        printf("sharing %s as /%s (PORTMAP 127.0.0.1:%d, NFS %d, MOUNT %d)\n", folder, name, portmapPort,
               atomic_load(&gNfsPort), atomic_load(&gMountPort));
        PrintHowToConnect(fingerprint, portmapPort, atomic_load(&gNfsPort), atomic_load(&gMountPort));
        int signal = 0;
        sigwait(&signals, &signal);
        status = atomic_load(&gStartEnded) ? Failed("Start", atomic_load(&gStartResult)) : 0;
    }
    if ((code = Stop()) != 0) status = Failed("Stop", code);
    pthread_join(server, NULL);
destroy:
    if ((code = Destroy()) != 0) status = Failed("Destroy", code);
removeStaging:
    /* The staging folder holds only what this program made; the library
     * would remove the root share at unload, but not the folder above it. */
    rmdir(placeholder);
    rmdir(root);
    rmdir(staging);
    return status;
}
