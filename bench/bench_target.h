/* The file operations a workload uses, behind one table, so every workload
 * runs unchanged against an NFS server (through libnfs) and against the local
 * file system (the physical limit of the same folder). */
#ifndef VANTRY_BENCH_TARGET_H
#define VANTRY_BENCH_TARGET_H

#include <stddef.h>
#include <stdint.h>

struct bench_file;

struct bench_target {
    const char* name;
    void* state;
    /* Each returns 0 (or a count / byte number >= 0) on success, -1 on failure. */
    int (*stat_path)(void* state, const char* path, uint64_t* size);
    long (*list_dir)(void* state, const char* path); /* entries seen, "." and ".." included */
    struct bench_file* (*open_read)(void* state, const char* path);
    struct bench_file* (*open_write)(void* state, const char* path); /* creates or truncates */
    long (*read_at)(void* state, struct bench_file* file, uint64_t offset, void* buffer, size_t count);
    long (*write_at)(void* state, struct bench_file* file, uint64_t offset, const void* buffer, size_t count);
    int (*get_attr)(void* state, struct bench_file* file); /* attributes of an open file */
    int (*commit)(void* state, struct bench_file* file);
    int (*close_file)(void* state, struct bench_file* file);
    int (*create_file)(void* state, const char* path);
    int (*remove_file)(void* state, const char* path);
    int (*make_dir)(void* state, const char* path);
    int (*remove_dir)(void* state, const char* path);
    /* Largest request the target takes in one call (the server's rtmax/wtmax). */
    size_t (*max_read)(void* state);
    size_t (*max_write)(void* state);
    /* Text of the last failure, and whether it was "the server does not offer this procedure". */
    const char* (*last_error)(void* state);
    int (*not_served)(void* state);
};

/* 0 on success; on failure prints why and returns -1. */
int bench_open_nfs(const char* url, struct bench_target* target);
int bench_open_local(const char* folder, struct bench_target* target);
void bench_close(struct bench_target* target);

#endif
