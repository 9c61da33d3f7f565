/* A small Windows host built from the Windows package alone (its header and
 * MinGW import library): serves one folder as NAME below the root until
 * "quit" or the end of standard input.
 *
 *   windows_package_host PORTMAP_PORT STAGING_FOLDER FOLDER NAME
 *
 * STAGING_FOLDER is a fresh folder of the caller's (the library removes its
 * "share" folder at unload); paths are drive paths, as a Windows host has. */
#include <windows.h>
#include <process.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <vantryserver.h>

static volatile LONG startResult;

static unsigned __stdcall RunServer(void *unused) {
    (void)unused;
    InterlockedExchange(&startResult, Start("\\share\\", "/")); /* blocks until Stop */
    return 0;
}

static int32_t OnEvent(const char *eventJson) {
    printf("event: %s\n", eventJson);
    fflush(stdout);
    return 0;
}

static int Failed(const char *call, int64_t code) {
    printf("%s failed: %d (%s)\n", call, (int)code, GetVantryServerErrorInfo((uint32_t)code));
    return 1;
}

/* An argument in UTF-16, as Share takes it (NULL when it does not convert). */
static wchar_t *Wide(const char *text) {
    int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, NULL, 0);
    if (size <= 0) return NULL;
    wchar_t *wide = calloc((size_t)size, sizeof *wide);
    if (wide != NULL) MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, wide, size);
    return wide;
}

int main(int argc, char **argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: %s PORTMAP_PORT STAGING_FOLDER FOLDER NAME\n", argv[0]);
        return 2;
    }
    int32_t result = Init("127.0.0.1", (uint32_t)strtoul(argv[1], NULL, 10), argv[2]);
    if (result != 0) return Failed("Init", result);
    SetCallbackFunction(OnEvent);
    HANDLE server = (HANDLE)_beginthreadex(NULL, 0, RunServer, NULL, 0, NULL);
    if (server == NULL) return Failed("_beginthreadex", 0);
    /* Unshare of the root share changes nothing: 17 before the server runs,
     * 20 while it runs; Start's thread ending first is its failure. */
    while (Unshare(L"\\share\\") != VANTRY_UNSHARE_SHARE_PATH_NOT_SUPPORTED) {
        if (WaitForSingleObject(server, 20) == WAIT_OBJECT_0) {
            CloseHandle(server);
            Destroy();
            return Failed("Start", startResult);
        }
    }
    wchar_t *name = Wide(argv[4]), *folder = Wide(argv[3]);
    wchar_t sharePath[512];
    if (name == NULL || folder == NULL || swprintf(sharePath, 512, L"\\share\\%ls", name) < 0) return Failed("arguments", 0);
    int64_t shared = Share(name, folder, sharePath);
    free(name);
    free(folder);
    if (shared != 0) {
        Stop();
        WaitForSingleObject(server, INFINITE);
        Destroy();
        return Failed("Share", shared);
    }
    printf("ready\n");
    fflush(stdout);

    char line[256];
    while (fgets(line, sizeof line, stdin) != NULL && strncmp(line, "quit", 4) != 0) {
    }
    int32_t stopped = Stop();
    WaitForSingleObject(server, INFINITE);
    CloseHandle(server);
    int32_t destroyed = Destroy();
    printf("stopped Start %ld Stop %d Destroy %d\n", (long)startResult, (int)stopped, (int)destroyed);
    return startResult == 0 && stopped == 0 && destroyed == 0 ? 0 : 1;
}
