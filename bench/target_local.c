/* The local target: the same operations straight on the folder a server
 * exports, with the plain system calls, the limit no server can pass. */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bench_target.h"

/* Carries out each benchmark operation as a system call on a path below one folder.
   bench_open_local checks that folder, allocates the state and fills the caller's function table;
   the state pointer then comes back as the first argument of the calls. Path operations go through
   full, which builds the joined path in the state's one buffer, so a result lasts only until the
   next call to it. Failed system calls leave their errno in the state, where local_last_error
   turns it into text. */
struct local_state {
    char folder[2048];
    char path[4096];
    int error;
};

/* Allocated by open_with and freed by local_close_file. */
struct bench_file {
    int fd;
};

/* The workload's path, always written "/x/y", below the folder. */
static const char* full(void* state, const char* path) {
    struct local_state* s = state;
    int n = snprintf(s->path, sizeof s->path, "%s%s", s->folder, path);
    /* snprintf returns the length the whole path needs, so 4095 characters still fit and 4096 are
       refused rather than cut short. */
    if (n < 0 || (size_t)n >= sizeof s->path) {
        s->error = ENAMETOOLONG;
        return NULL;
    }
    return s->path;
}

/* Returns -1 so that callers can store errno and report the failure in one expression. */
static int failed(void* state) {
    ((struct local_state*)state)->error = errno;
    return -1;
}

static int local_stat_path(void* state, const char* path, uint64_t* size) {
    const char* p = full(state, path);
    struct stat st;
    if (p == NULL) return -1;
    if (stat(p, &st) != 0) return failed(state);
    if (size != NULL) *size = (uint64_t)st.st_size;
    return 0;
}

/* The count includes the "." and ".." entries readdir reports, so a folder with 10 files normally
   gives 12. */
static long local_list_dir(void* state, const char* path) {
    const char* p = full(state, path);
    if (p == NULL) return -1;
    DIR* dir = opendir(p);
    if (dir == NULL) return failed(state);
    long count = 0;
    while (readdir(dir) != NULL) ++count;
    closedir(dir);
    return count;
}

static struct bench_file* open_with(void* state, const char* path, int flags) {
    const char* p = full(state, path);
    if (p == NULL) return NULL;
    struct bench_file* file = malloc(sizeof *file);
    if (file == NULL) return NULL;
    file->fd = open(p, flags, 0644);
    if (file->fd < 0) {
        /* errno is stored before free gets a chance to change it. */
        failed(state);
        free(file);
        return NULL;
    }
    return file;
}

static struct bench_file* local_open_read(void* state, const char* path) { return open_with(state, path, O_RDONLY); }
static struct bench_file* local_open_write(void* state, const char* path) {
    return open_with(state, path, O_WRONLY | O_CREAT | O_TRUNC);
}

/* pread takes its own offset and may return fewer bytes than asked; 0 means end of file. */
static long local_read_at(void* state, struct bench_file* file, uint64_t offset, void* buffer, size_t count) {
    ssize_t n = pread(file->fd, buffer, count, (off_t)offset);
    return n < 0 ? failed(state) : (long)n;
}

static long local_write_at(void* state, struct bench_file* file, uint64_t offset, const void* buffer, size_t count) {
    ssize_t n = pwrite(file->fd, buffer, count, (off_t)offset);
    return n < 0 ? failed(state) : (long)n;
}

static int local_get_attr(void* state, struct bench_file* file) {
    struct stat st;
    return fstat(file->fd, &st) == 0 ? 0 : failed(state);
}

static int local_commit(void* state, struct bench_file* file) { return fsync(file->fd) == 0 ? 0 : failed(state); }

/* The file is freed even when close reports an error, so the pointer is dead after this call. */
static int local_close_file(void* state, struct bench_file* file) {
    int r = close(file->fd);
    free(file);
    return r == 0 ? 0 : failed(state);
}

static int local_create_file(void* state, const char* path) {
    const char* p = full(state, path);
    if (p == NULL) return -1;
    /* O_EXCL makes an existing name an error, so success means a file was really created. */
    int fd = open(p, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) return failed(state);
    return close(fd) == 0 ? 0 : failed(state);
}

static int local_remove_file(void* state, const char* path) {
    const char* p = full(state, path);
    /* A NULL path has its error stored by full already; calling failed here would overwrite it
       with an unrelated errno. */
    return p == NULL ? -1 : unlink(p) == 0 ? 0 : failed(state);
}

static int local_make_dir(void* state, const char* path) {
    const char* p = full(state, path);
    return p == NULL ? -1 : mkdir(p, 0755) == 0 ? 0 : failed(state);
}

static int local_remove_dir(void* state, const char* path) {
    const char* p = full(state, path);
    return p == NULL ? -1 : rmdir(p) == 0 ? 0 : failed(state);
}

/* Serves as both the read and the write limit: 1048576 bytes, so a larger block is cut to 1 MiB
   requests. */
static size_t local_max_request(void* state) { return (size_t)1 << 20; }
static const char* local_last_error(void* state) { return strerror(((struct local_state*)state)->error); }
static int local_not_served(void* state) { return 0; }

int bench_open_local(const char* folder, struct bench_target* target) {
    struct local_state* state = calloc(1, sizeof *state);
    if (state == NULL) return -1;
    /* Trailing slashes go because workload paths bring their own: "/srv/data//" is kept as its
       first 9 characters. A lone "/" stays. */
    size_t length = strlen(folder);
    while (length > 1 && folder[length - 1] == '/') --length;
    struct stat st;
    if (length >= sizeof state->folder || stat(folder, &st) != 0 || !S_ISDIR(st.st_mode)) {
        fprintf(stderr, "vantry-bench: %s is not a folder\n", folder);
        free(state);
        return -1;
    }
    /* No terminator is copied; the zeroes from calloc supply it, which is why length must stay
       below the array size. */
    memcpy(state->folder, folder, length);
    /* The initializers are positional and must follow the field order of struct bench_target. The
       NULL is the state, set after the copy. */
    static const struct bench_target ops = {
        "local", NULL, local_stat_path, local_list_dir, local_open_read, local_open_write, local_read_at,
        local_write_at, local_get_attr, local_commit, local_close_file, local_create_file, local_remove_file,
        local_make_dir, local_remove_dir, local_max_request, local_max_request, local_last_error, local_not_served};
    *target = ops;
    target->state = state;
    return 0;
}
