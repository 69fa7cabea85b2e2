/* A host that is killed with SIGKILL takes its plugin sidecar with it.
 *
 * This program forks the host: a process that loads liborvex_c.so, starts it
 * over a base directory with one plugin and a sidecar script (the test
 * stand-in, in a mode that keeps running when its link closes), and then
 * waits. Once start-up is done the host is killed for real; the sidecar, now
 * an orphan handed to this program (a child subreaper), must end on its own.
 * Prints "N passed, N failed". */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "c_check.h"
#include "orvex_c.h"

/* ctest's "skipped" status. */
#define SKIP_CODE 77

static int node_on_path(void) {
    const char* path = getenv("PATH");
    if (!path) return 0;
    char dirs[8192];
    snprintf(dirs, sizeof dirs, "%s", path);
    for (char* dir = strtok(dirs, ":"); dir; dir = strtok(NULL, ":")) {
        char candidate[8300];
        snprintf(candidate, sizeof candidate, "%s/node", dir);
        if (access(candidate, X_OK) == 0) return 1;
    }
    return 0;
}

static int write_file(const char* path, const char* text) {
    FILE* f = fopen(path, "wb");
    if (!f) return 0;
    int ok = fputs(text, f) >= 0;
    return fclose(f) == 0 && ok;
}

static double now_seconds(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void run_host(int ready_fd) {
    orvex_context* ctx = SYM(orvex_init)(NULL, NULL, NULL);
    char answer = ctx ? 'y' : 'n';
    if (write(ready_fd, &answer, 1) != 1) _exit(3);
    for (;;) pause();
}

static void test(const char* home) {
    char path[4400], dir[4200];
    snprintf(dir, sizeof dir, "%s/.sidecar", home);
    CHECK(mkdir(dir, 0700) == 0);
    char* script = read_whole_file(ORVEX_TEST_SOURCE_DIR "/support/fake_sidecar.js");
    CHECK(script != NULL);
    if (!script) return;
    snprintf(path, sizeof path, "%s/index.js", dir);
    CHECK(write_file(path, script));
    free(script);
    snprintf(dir, sizeof dir, "%s/.orvex", home);
    mkdir(dir, 0700);
    snprintf(dir, sizeof dir, "%s/.orvex/plugins", home);
    mkdir(dir, 0700);
    snprintf(dir, sizeof dir, "%s/.orvex/plugins/p1", home);
    mkdir(dir, 0700);
    snprintf(path, sizeof path, "%s/orvex.plugin.json", dir);
    CHECK(write_file(path, "{\"id\":\"p1\"}"));
    setenv("FAKE_SIDECAR_MODE", "linger", 1);
    unsetenv("FAKE_SIDECAR_LOG");

    /* Orphans of our descendants come to us, so the sidecar can be reaped
     * here and its end observed exactly. */
    CHECK(prctl(PR_SET_CHILD_SUBREAPER, 1) == 0);
    int ready[2];
    CHECK(pipe(ready) == 0);
    fflush(NULL);
    pid_t host = fork();
    CHECK(host >= 0);
    if (host == 0) {
        close(ready[0]);
        run_host(ready[1]);
    }
    close(ready[1]);

    struct pollfd p = {ready[0], POLLIN, 0};
    char answer = 0;
    CHECK(poll(&p, 1, 120000) == 1 && read(ready[0], &answer, 1) == 1);
    close(ready[0]);
    CHECK(answer == 'y');

    snprintf(path, sizeof path, "%s/.sidecar.pid", home);
    char* pid_text = read_whole_file(path);
    CHECK(pid_text != NULL);
    pid_t sidecar = pid_text ? (pid_t)atoi(pid_text) : 0;
    free(pid_text);
    CHECK(sidecar > 0 && kill(sidecar, 0) == 0);

    CHECK(kill(host, SIGKILL) == 0);
    int status = 0;
    CHECK(waitpid(host, &status, 0) == host && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    if (sidecar <= 0) return;

    int ended = 0;
    const double deadline = now_seconds() + 60.0;
    while (!ended && now_seconds() < deadline) {
        pid_t got = waitpid(sidecar, &status, WNOHANG);
        if (got == sidecar) {
            ended = 1;
        } else {
            usleep(20000);
        }
    }
    CHECK(ended);
    /* Nothing but the parent-death signal ends this sidecar. */
    CHECK(ended && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    if (!ended) {
        kill(sidecar, SIGKILL);
        waitpid(sidecar, NULL, 0);
    }
}

int main(int argc, char** argv) {
    if (!node_on_path()) {
        const char* ci = getenv("CI");
        if (ci && strcmp(ci, "true") == 0) {
            fprintf(stderr, "node is required (CI=true)\n");
            return 1;
        }
        printf("node is not installed: skipped\n");
        return SKIP_CODE;
    }
    return run_c_host(argc, argv, test);
}
