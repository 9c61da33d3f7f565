/* The NFS target: libnfs's synchronous interface, so exactly one call is in
 * flight at a time, as a simple client behaves. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <nfsc/libnfs.h>

#include "bench_target.h"

/* Carries out the benchmark operations as blocking libnfs calls on one context. bench_open_nfs
   creates and configures the context, mounts the export and fills the caller's function table; the
   other functions fetch the context from the state through ctx. Open files are libnfs handles cast
   to the opaque bench_file pointer, so they may only go back to functions of this target. Error
   texts come from the context and must be read before it is destroyed. bench_close ends a target
   of either kind, local or NFS. */
struct nfs_state {
    struct nfs_context* nfs;
};

static struct nfs_context* ctx(void* state) { return ((struct nfs_state*)state)->nfs; }

static int nfs_stat_path(void* state, const char* path, uint64_t* size) {
    struct nfs_stat_64 st;
    if (nfs_stat64(ctx(state), path, &st) != 0) return -1;
    /* Written only on success; callers that just want to know whether the path exists pass NULL. */
    if (size != NULL) *size = st.nfs_size;
    return 0;
}

static long nfs_list_dir(void* state, const char* path) {
    struct nfsdir* dir = NULL;
    /* libnfs fetches the whole listing here; nfs_readdir then walks the entries in memory, so the
       loop needs no error check of its own. */
    if (nfs_opendir(ctx(state), path, &dir) != 0) return -1;
    long count = 0;
    while (nfs_readdir(ctx(state), dir) != NULL) ++count;
    nfs_closedir(ctx(state), dir);
    return count;
}

static struct bench_file* nfs_open_read(void* state, const char* path) {
    struct nfsfh* fh = NULL;
    if (nfs_open(ctx(state), path, O_RDONLY, &fh) != 0) return NULL;
    /* Only the pointer type changes: struct bench_file has no definition here and is never
       dereferenced. */
    return (struct bench_file*)fh;
}

static struct bench_file* nfs_open_write(void* state, const char* path) {
    struct nfsfh* fh = NULL;
    /* Without O_EXCL an existing file is accepted, unlike in nfs_create_file. */
    if (nfs_create(ctx(state), path, O_WRONLY | O_TRUNC, 0644, &fh) != 0) return NULL;
    return (struct bench_file*)fh;
}

static long nfs_read_at(void* state, struct bench_file* file, uint64_t offset, void* buffer, size_t count) {
    /* This libnfs interface takes offset and count before the buffer, unlike POSIX pread. A
       negative result is an error, 0 the end of the file. */
    return nfs_pread(ctx(state), (struct nfsfh*)file, offset, count, buffer);
}

static long nfs_write_at(void* state, struct bench_file* file, uint64_t offset, const void* buffer, size_t count) {
    /* The server may take fewer bytes than asked; the caller goes on from the returned count. */
    return nfs_pwrite(ctx(state), (struct nfsfh*)file, offset, count, buffer);
}

/* The attributes are thrown away; only the round trip and its success matter. */
static int nfs_get_attr(void* state, struct bench_file* file) {
    struct nfs_stat_64 st;
    return nfs_fstat64(ctx(state), (struct nfsfh*)file, &st) == 0 ? 0 : -1;
}

static int nfs_commit(void* state, struct bench_file* file) {
    return nfs_fsync(ctx(state), (struct nfsfh*)file) == 0 ? 0 : -1;
}

static int nfs_close_file(void* state, struct bench_file* file) {
    return nfs_close(ctx(state), (struct nfsfh*)file) == 0 ? 0 : -1;
}

static int nfs_create_file(void* state, const char* path) {
    struct nfsfh* fh = NULL;
    /* O_EXCL turns an existing name into a failure. The handle is closed at once, which leaves an
       empty file. */
    if (nfs_create(ctx(state), path, O_WRONLY | O_EXCL, 0644, &fh) != 0) return -1;
    return nfs_close(ctx(state), fh) == 0 ? 0 : -1;
}

/* libnfs reports failures as negative error numbers; these wrappers reduce them to -1, and the
   detail stays in the context's error text. */
static int nfs_remove_file(void* state, const char* path) { return nfs_unlink(ctx(state), path) == 0 ? 0 : -1; }
static int nfs_make_dir(void* state, const char* path) { return nfs_mkdir(ctx(state), path) == 0 ? 0 : -1; }
static int nfs_remove_dir(void* state, const char* path) { return nfs_rmdir(ctx(state), path) == 0 ? 0 : -1; }
/* The limits are learned from the server during the mount, so they mean something only after
   bench_open_nfs has succeeded. */
static size_t nfs_max_read(void* state) { return (size_t)nfs_get_readmax(ctx(state)); }
static size_t nfs_max_write(void* state) { return (size_t)nfs_get_writemax(ctx(state)); }

static const char* nfs_last_error(void* state) {
    const char* text = nfs_get_error(ctx(state));
    return text != NULL ? text : "unknown error";
}

/* libnfs passes the RPC accept status on in its error text. */
static int nfs_not_served(void* state) {
    const char* text = nfs_get_error(ctx(state));
    /* One matching text is enough. Other failures, such as a missing file, match none of them and
       stay ordinary failures. */
    return text != NULL && (strstr(text, "PROC_UNAVAIL") != NULL || strstr(text, "NFS3ERR_NOTSUPP") != NULL ||
                            strstr(text, "Procedure not available") != NULL);
}

/* On success the target owns the state until bench_close; on failure everything made so far is
   released and the target is left untouched. */
int bench_open_nfs(const char* url_text, struct bench_target* target) {
    struct nfs_state* state = calloc(1, sizeof *state);
    if (state == NULL) return -1;
    state->nfs = nfs_init_context();
    if (state->nfs == NULL) {
        fprintf(stderr, "vantry-bench: cannot make an NFS context\n");
        free(state);
        return -1;
    }
    /* Bounded waits: a server that stops answering fails the run instead of hanging it. */
    nfs_set_timeout(state->nfs, 180000);
    /* A lost connection becomes an error instead of being re-established in the middle of a
       measurement. */
    nfs_set_autoreconnect(state->nfs, 0);
    /* Every stat and listing goes to the server, repeat after repeat. */
    nfs_set_dircache(state->nfs, 0);
    /* The whole URL path is taken as the folder to mount. Parsing also applies options such as
       version and nfsport to the context, so it has to come before the mount. */
    struct nfs_url* url = nfs_parse_url_dir(state->nfs, url_text);
    if (url == NULL) {
        fprintf(stderr, "vantry-bench: bad URL %s: %s\n", url_text, nfs_get_error(state->nfs));
        nfs_destroy_context(state->nfs);
        free(state);
        return -1;
    }
    int mounted = nfs_mount(state->nfs, url->server, url->path);
    if (mounted != 0) fprintf(stderr, "vantry-bench: cannot mount %s: %s\n", url_text, nfs_get_error(state->nfs));
    /* The URL is needed only for the mount and is freed on both outcomes; the context waits until
       its error text has been printed. */
    nfs_destroy_url(url);
    if (mounted != 0) {
        nfs_destroy_context(state->nfs);
        free(state);
        return -1;
    }
    static const struct bench_target ops = {
        "nfs", NULL, nfs_stat_path, nfs_list_dir, nfs_open_read, nfs_open_write, nfs_read_at, nfs_write_at,
        nfs_get_attr, nfs_commit, nfs_close_file, nfs_create_file, nfs_remove_file, nfs_make_dir, nfs_remove_dir,
        nfs_max_read, nfs_max_write, nfs_last_error, nfs_not_served};
    *target = ops;
    target->state = state;
    return 0;
}

void bench_close(struct bench_target* target) {
    /* A closed target has a NULL state, so closing it again does nothing. */
    if (target->state == NULL) return;
    /* The name tells what state points to, so it must stay equal to the one in the table above. A
       local state needs no more than the free below. */
    if (strcmp(target->name, "nfs") == 0) {
        struct nfs_state* state = target->state;
        nfs_umount(state->nfs);
        nfs_destroy_context(state->nfs);
    }
    free(target->state);
    target->state = NULL;
}
