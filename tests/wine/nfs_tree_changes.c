/* The namespace changes a client makes through libnfs, for the Wine end to
 * end test: makes a folder, renames a file into it, removes a file and the
 * folder, and checks each step with a stat. Prints one "ok"/"FAILED" line a
 * step; exits non-zero when a step failed.
 *
 *   nfs_tree_changes URL FILE-TO-MOVE FILE-TO-REMOVE   (URL: nfs://host/path?version=3&nfsport=..&mountport=..) */
#include <fcntl.h>
#include <sys/time.h>
#include <nfsc/libnfs.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

static int failures = 0;

static void step(const char *what, int ok, struct nfs_context *nfs) {
    printf("%s: %s%s%s\n", ok ? "ok" : "FAILED", what, ok ? "" : ": ", ok ? "" : nfs_get_error(nfs));
    if (!ok) ++failures;
}

static int exists(struct nfs_context *nfs, const char *path) {
    struct nfs_stat_64 st;
    return nfs_stat64(nfs, path, &st) == 0;
}

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s URL FILE-TO-MOVE FILE-TO-REMOVE\n", argv[0]);
        return 2;
    }
    struct nfs_context *nfs = nfs_init_context();
    struct nfs_url *url = nfs ? nfs_parse_url_dir(nfs, argv[1]) : NULL;
    if (url == NULL || nfs_mount(nfs, url->server, url->path) != 0) {
        fprintf(stderr, "cannot mount %s: %s\n", argv[1], nfs ? nfs_get_error(nfs) : "no context");
        return 1;
    }
    char moved[512];
    snprintf(moved, sizeof moved, "/files/made/%s", strrchr(argv[2], '/') ? strrchr(argv[2], '/') + 1 : argv[2]);
    step("mkdir makes a folder", nfs_mkdir(nfs, "/files/made") == 0 && exists(nfs, "/files/made"), nfs);
    step("rename moves a file into it", nfs_rename(nfs, argv[2], moved) == 0 && exists(nfs, moved) &&
                                            !exists(nfs, argv[2]), nfs);
    step("rm removes a file", nfs_unlink(nfs, argv[3]) == 0 && !exists(nfs, argv[3]), nfs);
    step("rm of the moved file", nfs_unlink(nfs, moved) == 0, nfs);
    step("rmdir removes the folder", nfs_rmdir(nfs, "/files/made") == 0 && !exists(nfs, "/files/made"), nfs);
    nfs_destroy_url(url);
    nfs_destroy_context(nfs);
    return failures == 0 ? 0 : 1;
}
