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
 * A host's life with the library:
 *   Init(address, portmapPort, stagingFolder)
 *   SetPeerCertFp(client fingerprint) for every client to admit; GetCertFp
 *   SetCallbackFunction(onEvent)          again before every Start
 *   Start(rootSharePath, alias)           on a thread of its own: it blocks while the server runs
 *   wait until the server runs (see Start), then Share / Unshare items
 *   Stop()                                Start then returns 0
 *   Destroy()                             before unloading or exiting
 * Init may follow Destroy, and the whole round runs again in the same
 * process (a new Start may also follow Stop without Destroy and Init).
 *
 * Texts. Every char* text, given or received (addresses, base folder, root
 * share path and alias, fingerprints, event texts, result texts), is
 * NUL-terminated UTF-8 on every system; on Windows too, never the ANSI code
 * page. Every VantryWideChar text (Share, Unshare) is NUL-terminated UTF-16:
 * wchar_t on Windows, char16_t elsewhere; one that is no valid UTF-16 (an
 * unpaired surrogate) counts as missing.
 *
 * Threads. The exports may be called from any thread; Start keeps its caller
 * until Stop, so Stop, Share and Unshare come from other threads. Which
 * exports a callback may call: see HostCallback.
 *
 * Security: every connection runs inside TLS 1.2 and only clients whose
 * certificate fingerprint the host allowed (SetPeerCertFp) get an answer.
 * A client that opens with the RPC-with-TLS probe (RFC 9289, Linux's kernel
 * client with xprtsec=mtls) gets TLS 1.3 instead, pinned the same way. On
 * the MOUNT port a client in clear may call NULL, MNT and UMNT only (Linux's
 * client sends MNT in clear); NFS is answered only inside a pinned session.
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
 * Bounds, from environment variables read by every Init (so a host that
 * links the library sets them with setenv before Init; a change applies
 * from the next Init). Unset, or not a whole number in range: the default,
 * and a log line:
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
 *   VANTRY_MAX_UNVERIFIED_CONNECTIONS  open connections that have not yet
 *                                      shown an allowed certificate (TLS
 *                                      off: sent a whole request); default
 *                                      32, 1..100000, at most half of
 *                                      VANTRY_MAX_CONNECTIONS; when full, the
 *                                      oldest of the address holding most of
 *                                      them is ended for a newcomer
 *   VANTRY_CALLS_PER_CONNECTION        requests of one connection taken in
 *                                      and answered at once (default 16,
 *                                      1..64); replies may come in any order,
 *                                      as RPC allows
 *   VANTRY_HANDSHAKE_SECONDS           time a new connection has to show that
 *                                      (default 3, 1..3600)
 * VANTRY_CLASSIC_NAMESPACE=1, read once when the library is loaded, brings
 * back a CREATE that always empties an existing file and an RMDIR that
 * removes a folder with everything in it (default: neither).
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

/* Receives one event, a NUL-terminated UTF-8 JSON text, valid only during
 * the call (copy it to keep it). The events, letter for letter:
 *   { "type" : "Serving" , "ip" : "127.0.0.1" , "portmap" : "111" , "nfs" : "52049" , "mount" : "51058" , "tls" : "on" }
 *     Start serves: all three listeners listen on these ports ("ip" is the
 *     address the PORTMAP listener bound, "0.0.0.0" for every address of
 *     the machine); "tls" is "on", or "off" when the ssl_disable marker
 *     switched TLS off. Sent once per Start that serves, on Start's own
 *     thread, before any client is answered and before any Connect event:
 *     clients accepted meanwhile wait until the callback has returned. Share
 *     works from here on (the callback may share the host's items at once).
 *   { "type" : "Stopped" }
 *     the Start that sent Serving is about to return (after Stop, or
 *     Destroy); on Start's thread, with the callback that Stop cleared (or
 *     the current one). A Start that fails (2 to 6) or that returns at once
 *     because a server runs sends neither event.
 *   { "type" : "Connect" , "ip" : "192.168.1.20" , "port" : "50012" }
 *     a client opened a connection to the PORTMAP port. Only that port's
 *     clients are offered at accept: the veto is never asked for the NFS
 *     and MOUNT connections of TLS 1.2 or clear clients, so a client given
 *     those ports directly (as the tunnel lines vantry-host prints do) is
 *     never offered to the host; only the fingerprint check guards them. It
 *     comes after the connection bounds above and BEFORE the TLS handshake,
 *     so a client whose fingerprint is then refused has had its Connect
 *     event too. A client that opens an NFS or MOUNT connection with the
 *     RPC-with-TLS probe is offered too, AFTER its TLS 1.3 handshake pinned
 *     it, on that connection's thread ("port" is that connection's). The
 *     result decides: 0 admits, non-zero closes the connection at once.
 *   { "type" : "Mount" , "ip" : "192.168.1.20" , "point" : "\\share" }
 *     a MOUNT request succeeded. "point" is what it reached, JSON-escaped,
 *     in one of three forms (root share path "\share\", alias "/",
 *     an item shared as "\share\docs"):
 *       MNT of the alias "/"             "\share"  (the root virtual path: the
 *                                        root share path without its last
 *                                        separator)
 *       MNT of an item's share path      the item's real path in its long drive
 *       "\share\docs"                    form, "\\?\C:\Users\me\docs"
 *       MNT of a path below the alias,   the virtual path of what it reached:
 *       "/docs", "/docs/sub", "/x"       "\share\docs", "\share\docs\sub",
 *                                        "\share\x" (a folder of the root
 *                                        local folder)
 *   { "type" : "Umount" , "ip" : "192.168.1.20" , "point" : "\\share"  }
 *     the client unmounted; note the two blanks before the closing brace.
 *   { "type" : "Mount" , "ip" : "192.168.1.20" , "point" : "\\share" , "verified" : "no" }
 *   { "type" : "Umount" , "ip" : "192.168.1.20" , "point" : "\\share" , "verified" : "no"  }
 *     the same for a call sent in clear to the MOUNT port while TLS is on:
 *     nothing showed who the caller is (only the texts of such calls have
 *     the field; with TLS off, and inside TLS, they are as above).
 * A host that knows only some types ignores the others; more types may
 * come. The result is ignored but for Connect.
 *
 * Threads: Serving and Stopped run on Start's thread; Connect runs on the
 * PORTMAP listener's accept thread (no further PORTMAP client is accepted
 * while it runs), or for a probe client on its connection's thread; Mount
 * and Umount run on the thread of the client's connection with no lock of
 * the library held (that connection's next call
 * waits for the callback; other clients are served meanwhile). Return
 * quickly.
 *
 * A callback may call Share, Unshare, GetCertFp, SetPeerCertFp, LogOnOff,
 * SetCallbackFunction and GetVantryServerErrorInfo. It must not call Stop
 * or Destroy (they wait for the very thread the callback runs on),
 * nor Start or Init; hand those to another thread. */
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
    VANTRY_DESTROY_FAILED = 25,
    VANTRY_PEER_FINGERPRINT_INVALID = 26,
    VANTRY_SHARE_REAL_PATH_NOT_FOUND = 27,
    VANTRY_SHARE_REAL_PATH_IN_STAGING = 28
};

/* Paths the host hands the library (Init's baseFolder, Share's
 * strFileRealPath) are absolute, in one of these forms:
 *   - on every system, a drive path: "C:\Users\me\docs", "C:/Users/me/docs",
 *     or the long form "\\?\C:\Users\me\docs";
 *   - on Linux and other POSIX systems also the system's own absolute path,
 *     "/home/me/docs", which names the same item as its drive form. There a
 *     drive letter stands for a folder named by the environment variable
 *     VANTRY_DRIVES ("C=/,D=/mnt/data"; without it C: is "/"; read whenever
 *     a path is converted), and a POSIX path must lie below a mapped folder.
 * Relative paths (but for Share "." and ".\NAME", from the current folder)
 * and UNC paths ("\\server\share") are refused. The virtual
 * paths (Start's strSharePath and strAliasSharePath, Share's strSharePath)
 * are not paths of the local disks and take no drive. */

/* Starts the socket library and records, for the next Start, the listen
 * address (dotted IPv4, at most 126 characters; one that does not parse
 * makes the listeners fall back, see SetSvrIP), the PORTMAP port (low 16
 * bits; a port of its own for each server on one machine) and the base
 * folder under which the root share lives (a path in a form above; the
 * staging folder). Reads the bounds above from the environment. 0, or 1
 * when the socket library cannot be started, the address is missing or too
 * long, or the base folder is missing or in no form above (nothing is
 * changed). Call it while no server runs: first, and again after Destroy
 * (or after Stop, to change address, port or base folder). */
VANTRY_API int32_t Init(const char* address, uint32_t port, const char* baseFolder);

/* Registers the root share path (a virtual path such as "\share\": the
 * root local folder is the base folder followed by it; the host makes that
 * folder, or clients cannot mount the root) and
 * the alias that clients mount (such as "/"), opens the PORTMAP listener on
 * Init's port and the NFS and MOUNT listeners on the first free ports from
 * 52049 and 51058 upward (later Starts search from the ports last used; the
 * first Start of a process from the ones the last process listened on, kept
 * in the application-data folder, so a restarted host is where its clients
 * left it when those ports are free), and blocks until Stop; then returns 0. Returns at once with 2 to 6 when the
 * start-up fails (5: a port could not be opened, for instance the PORTMAP
 * port is taken); a failed Start undoes itself, so a later Start can
 * succeed. While a server runs, another Start returns 0 at once.
 *
 * Success is the Serving event (see HostCallback): its ports are the ones
 * taken, which may differ from the first ones searched when another program
 * holds those. A host without a callback sees success as Share no longer
 * answering 7; Unshare(u"\\share\\") is a probe that changes nothing: 17
 * before the server runs, 20 while it runs. Either way a host runs Start on
 * a thread of its own and watches that thread for an early return with its
 * failure code.
 *
 * The server's certificate, for a client to pin: a fresh self-signed one at
 * every load, with the subject C=CN, O=Nadrix, CN=Nadrix, OU=DC (its common
 * name Nadrix is what socat's commonname=Nadrix checks) and
 * the fingerprint GetCertFp gives. The library hands out no copy of it: a
 * client fetches it in a TLS handshake with one of the allowed client
 * certificates ("openssl s_client -connect HOST:PORTMAP -cert client.crt
 * -key client.key | openssl x509 > server.crt"; the server answers no
 * handshake without an allowed certificate) and checks its fingerprint
 * against GetCertFp's (vantry-host writes it to a file for socat and
 * stunnel). */
VANTRY_API int32_t Start(const char* strSharePath, const char* strAliasSharePath);

/* Closes the three listeners (new clients are refused), takes back the root
 * share and every shared item, and clears the callback; the blocked Start
 * then returns 0. Connections already accepted stay open and are answered
 * until their clients close them, the idle bound ends them or Destroy does;
 * the items Stop took back are no longer reached through them. Nothing on
 * disk changes (the root local folder goes at unload). 0, also before
 * any Start and when called twice; 24 when it failed inside. */
VANTRY_API int32_t Stop(void);

/* Stops the server if it runs, ends every connection still open and waits
 * until its thread has finished (afterwards no thread of the library serves
 * a client, so the host may unload the library or exit), and releases the
 * socket library. Listeners of a later Start without Init would bind to
 * 0.0.0.0 and PORTMAP port 111: call Init again before the next Start.
 * Allowed fingerprints and the local certificate survive it. 0, or 25
 * when it failed inside. */
VANTRY_API int32_t Destroy(void);

/* Shares one file or folder while the server runs (UTF-16 texts,
 * NUL-terminated, each shorter than 511 bytes in UTF-8):
 *   strFileName      must be given (else 9) and is otherwise unused: the
 *                    name the client sees comes from strSharePath;
 *   strFileRealPath  the item on the local disks, in a form above;
 *   strSharePath     the virtual path it gets, "\share\NAME" below a root
 *                    share path "\share\" (a path given with "/" is turned
 *                    into one with "\"); the client then finds NAME at the
 *                    top of the tree, and may also mount this path itself.
 * The placeholder: a client reaches NAME from the root only when the root
 * local folder holds an entry called NAME, since a lookup walks that folder
 * (without it, NAME is missing from the listing and cannot be looked up).
 * The HOST makes that entry, before or after Share: an empty folder for a
 * folder, an empty file for a file (vantry-host does so). The library never
 * makes or removes it, and refuses a client's remove or rename of it; the
 * host removes it after Unshare, and whatever is left goes with the root
 * local folder when the library is unloaded. Refused calls change nothing,
 * so the host removes a placeholder only if it made it for this call.
 * 0, or 7 to 16, 27 or 28 (7 while no server runs; 15 for a share path
 * already shared; 27 for a real path in a form above with nothing there,
 * checked after 15; 16 for a real path in no form above, or one whose status
 * cannot be read; 28 for a real path that is the staging folder, the base
 * folder joined with Start's share path where the placeholders lie, or
 * anything inside it, in any spelling). */
VANTRY_API int64_t Share(const VantryWideChar* strFileName, const VantryWideChar* strFileRealPath,
                         const VantryWideChar* strSharePath);

/* Takes back an item shared with Share (the same share path); clients no
 * longer reach it, and calls of theirs in progress finish first. The
 * placeholder stays (see Share). 0, or 17 to 21 (17 while no server runs,
 * 20 for the reserved "\share\" and "\root\", 21 for a path not shared). */
VANTRY_API int64_t Unshare(const VantryWideChar* strSharePath);

/* Sets (or clears, with NULL) the event callback, at once. Stop clears it,
 * so set it again before each Start. */
VANTRY_API void SetCallbackFunction(HostCallback callback);

/* Records the fallback listen address (dotted IPv4, shorter than 144
 * characters; default "0.0.0.0"; longer texts are ignored). It applies only
 * when a listener is opened (by Start) while the listen address does not
 * parse: that listener binds 0.0.0.0, and every later one binds this
 * address, until the next Init or Destroy. With a valid Init address it
 * has no effect. */
VANTRY_API void SetSvrIP(const char* address);

/* Switches the console trace of the RPC programs (standard output) on
 * (non-zero) or off. No effect before the first Start; every Start switches
 * it off again. Always 0. */
VANTRY_API int32_t LogOnOff(intptr_t on);

/* Copies the local certificate's SHA-256 fingerprint, 64 lower-case hex
 * digits and a NUL, into buffer: size must be at least 65. 0; 23 when the
 * buffer is NULL or too small (buffer[0] is then set to NUL when size > 0);
 * 22 when the library has no certificate. The fingerprint is the same from
 * load to unload; a new load makes a new one. */
VANTRY_API int32_t GetCertFp(char* buffer, int32_t size);

/* Allows a peer whose certificate has this SHA-256 fingerprint: 64 hex
 * digits in either case, bare ("ab12...") or with a colon between every pair
 * ("AB:12:...", as `openssl x509 -noout -fingerprint -sha256` prints it after
 * "sha256 Fingerprint=", which is not part of the text). 0; anything else is
 * refused with 26, whose text GetVantryServerErrorInfo gives, and allows
 * nothing. NULL is ignored (0). Allowed peers stay allowed until the library
 * is unloaded (Stop and Destroy keep them); there is no way to take one
 * back. It applies to handshakes that begin afterwards. */
VANTRY_API int32_t SetPeerCertFp(const char* fingerprint);

/* English text of a result code; an empty text (never NULL) for unknown
 * codes. The text belongs to the library and stays valid until it is
 * unloaded. */
VANTRY_API const char* GetVantryServerErrorInfo(uint32_t code);

#ifdef __cplusplus
}
#endif

#endif /* VANTRYSERVER_H */
