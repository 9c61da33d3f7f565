/*
 * Vantry file server: the library's public interface.
 *
 * A host application loads the library (libvantryserver.so on Linux,
 * vantryserver.dll on Windows) and drives an NFS version 3 server, with its
 * MOUNT and PORTMAP companions, through these twelve functions. Events reach
 * the host as JSON texts through the HostCallback.
 *
 * WARNING for host authors: when the library is unloaded it removes the root
 * local folder (the base folder given to Init followed by the root share path
 * given to Start) together with everything inside it. Give it a staging
 * folder of your own, never a folder that holds a user's files; serve the
 * user's folders as shared items (Share) instead.
 *
 * Security: every connection runs inside TLS 1.2 and only clients whose
 * certificate fingerprint the host allowed (SetPeerCertFp) get an answer.
 * The library makes a new key and self-signed certificate at every load
 * (GetCertFp gives its fingerprint); the key never leaves memory.
 *
 * Files under the application-data folder (on Windows %APPDATA%; on POSIX
 * $APPDATA when set, a native folder or a drive path, else
 * $XDG_CONFIG_HOME, else $HOME/.config), read once at load:
 *   <folder>/Lumaro/cert/ssl_disable  present: TLS off for the process
 *   <folder>/Lumaro/logs/debug        present: the log is written to
 *   <folder>/Lumaro/logs/tesselPlugin/ssl_server_log.YYYY-MM-DD.txt
 * (with the platform's separators).
 *
 * Bounds, from environment variables read once when the library is loaded
 * (unset, or not a whole number in range: the default, and a log line):
 *   VANTRY_MAX_CONNECTIONS             open connections of all ports together
 *                                      (default 256, 1..100000)
 *   VANTRY_MAX_CONNECTIONS_PER_CLIENT  open connections of one client address
 *                                      (default 64, 1..100000)
 *   A client beyond either is closed right after accept, before the Connect
 *   event, and logged ("connection refused, ...").
 *   VANTRY_IDLE_SECONDS                a connection that has sent no whole
 *                                      request for this long is closed
 *                                      (default 600, 0 = never, up to 604800);
 *                                      NFS clients reconnect by themselves
 *   VANTRY_RECORD_MEMORY_MB            memory all requests still arriving may
 *                                      hold together (default 256, at least 2);
 *                                      a request that does not fit ends its
 *                                      connection, which the client re-opens
 * The listen queue is the longest the system allows (SOMAXCONN).
 */
#ifndef VANTRYSERVER_H
#define VANTRYSERVER_H

#include <stdint.h>

#ifdef _WIN32
#  ifdef VANTRY_BUILDING_LIBRARY
#    define VANTRY_API __declspec(dllexport)
#  else
#    define VANTRY_API __declspec(dllimport)
#  endif
typedef wchar_t VantryWideChar;
#else
#  define VANTRY_API __attribute__((visibility("default")))
#  ifdef __cplusplus
typedef char16_t VantryWideChar;
#  else
#    include <uchar.h>
typedef char16_t VantryWideChar;
#  endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Receives one NUL-terminated JSON event text. The result matters only for
 * the Connect event: non-zero refuses the client. Called on the library's
 * threads (the Connect event on the PORTMAP accept thread, Mount and Umount
 * inside the library's RPC dispatch lock), so it must return quickly, and it
 * must not call Stop or Destroy (from Mount and Umount that would wait for
 * the lock the callback runs in). The text is valid only during the call. */
typedef int32_t (*HostCallback)(const char* eventJson);

/* Result codes of the exports; GetVantryServerErrorInfo gives their texts. */
enum VantryResult {
    VANTRY_OK = 0,
    VANTRY_INIT_SOCKETS_FAILED = 1,
    VANTRY_START_SHARE_PATH_INVALID = 2,
    VANTRY_START_ALIAS_INVALID = 3,
    VANTRY_START_MOUNT_EXPORT_FAILED = 4,
    VANTRY_START_FAILED = 5,
    VANTRY_START_QUIT_EXCEPT = 6,
    VANTRY_SHARE_NOT_STARTED = 7,
    VANTRY_SHARE_ROOT_EMPTY = 8,
    VANTRY_SHARE_FILE_NAME_INVALID = 9,
    VANTRY_SHARE_REAL_PATH_INVALID = 10,
    VANTRY_SHARE_REAL_PATH_NOT_SUPPORTED = 11,
    VANTRY_SHARE_SHARE_PATH_INVALID = 12,
    VANTRY_SHARE_SHARE_PATH_ERROR = 13,
    VANTRY_SHARE_SHARE_PATH_NOT_SUPPORTED = 14,
    VANTRY_SHARE_SHARE_PATH_EXISTS = 15,
    VANTRY_SHARE_MOUNT_EXPORT_FAILED = 16,
    VANTRY_UNSHARE_NOT_STARTED = 17,
    VANTRY_UNSHARE_SHARE_PATH_INVALID = 18,
    VANTRY_UNSHARE_SHARE_PATH_ERROR = 19,
    VANTRY_UNSHARE_SHARE_PATH_NOT_SUPPORTED = 20,
    VANTRY_UNSHARE_SHARE_PATH_NOT_FOUND = 21,
    VANTRY_CERT_FP_EMPTY = 22,
    VANTRY_CERT_FP_COPY_FAILED = 23,
    VANTRY_STOP_FAILED = 24,
    VANTRY_DESTROY_FAILED = 25
};

/* Paths the host hands the library (Init's baseFolder, Share's
 * strFileRealPath) are absolute, in one of these forms:
 *   - on every system, a drive path: "C:\Users\me\docs", "C:/Users/me/docs",
 *     or the long form "\\?\C:\Users\me\docs";
 *   - on Linux and other POSIX systems also the system's own absolute path,
 *     "/home/me/docs", which names the same item as its drive form. There a
 *     drive letter stands for a folder named by the environment variable
 *     VANTRY_DRIVES ("C=/,D=/mnt/data"; without it C: is "/"), and a POSIX
 *     path must lie below a mapped folder.
 * Relative paths (but for Share "." and ".\NAME", from the current folder)
 * and UNC paths ("\\server\share") are refused. The virtual
 * paths (Start's strSharePath and strAliasSharePath, Share's strSharePath)
 * are not paths of the local disks and take no drive. */

/* Starts the socket library and records the listen address (dotted IPv4, at
 * most 126 characters), the PORTMAP port (low 16 bits) and the base folder
 * under which the root share lives (a path in a form above). 0, or 1 when
 * the socket library cannot be started, the address is missing or too long,
 * or the base folder is missing or in no form above (nothing is changed). */
VANTRY_API int32_t Init(const char* address, uint32_t port, const char* baseFolder);

/* Registers the root share path (below the base folder) and the alias that
 * clients mount, opens the PORTMAP, NFS and MOUNT listeners and blocks until
 * Stop. 0 (also at once when already running), or 2 to 6. */
VANTRY_API int32_t Start(const char* strSharePath, const char* strAliasSharePath);

/* Closes the listeners and clears the shares; connections already accepted
 * keep serving until their clients close them. 0, or 24 when it failed
 * inside. */
VANTRY_API int32_t Stop(void);

/* Stops the server if it runs and releases the socket library. 0, or 25
 * when it failed inside. */
VANTRY_API int32_t Destroy(void);

/* Shares one file or folder while the server runs (UTF-16 texts,
 * NUL-terminated): strFileRealPath is the item on the local disks, in a form
 * above; strSharePath the virtual path it gets ("\share\NAME" below a root
 * share path "\share\"). 0, or 7 to 16; 16 for a real path in no form above. */
VANTRY_API int64_t Share(const VantryWideChar* strFileName, const VantryWideChar* strFileRealPath,
                         const VantryWideChar* strSharePath);

/* Takes back an item shared with Share. 0, or 17 to 21. */
VANTRY_API int64_t Unshare(const VantryWideChar* strSharePath);

/* Sets (or clears, with NULL) the event callback. Stop clears it, so set it
 * again before each Start. */
VANTRY_API void SetCallbackFunction(HostCallback callback);

/* Fallback listen address (shorter than 144 characters) used after a listen
 * address that does not parse. */
VANTRY_API void SetSvrIP(const char* address);

/* Switches the console trace of the RPC programs on (non-zero) or off. Always 0. */
VANTRY_API int32_t LogOnOff(intptr_t on);

/* Copies the local certificate's SHA-256 fingerprint (64 lower-case hex
 * characters and a NUL) into buffer. 0, 22 or 23. */
VANTRY_API int32_t GetCertFp(char* buffer, int32_t size);

/* Allows a peer whose certificate has this SHA-256 fingerprint (64 hex
 * digits, compared without case; other forms never match). Allowed peers
 * stay allowed until the library is unloaded. NULL is ignored. Always 0. */
VANTRY_API int32_t SetPeerCertFp(const char* fingerprint);

/* English text of a result code; an empty text for unknown codes. The text
 * belongs to the library and stays valid until it is unloaded. */
VANTRY_API const char* GetVantryServerErrorInfo(uint32_t code);

#ifdef __cplusplus
}
#endif

#endif /* VANTRYSERVER_H */
