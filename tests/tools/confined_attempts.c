/* Tries, from inside a shell call, what a command must not do to the machine
 * or to other processes, and prints one line per attempt: its name and the
 * errno it got (0: it went through). The arguments are harmless: each call
 * fails after its capability check, or changes nothing.
 *
 *   confined_attempts machine             whole-machine calls, then the
 *                                      capability sets as /proc shows them
 *   confined_attempts objects SHM MSQ MQ KEY
 *                                      writes into and removes another
 *                                      process's objects, clears its keys
 *   confined_attempts make-queue K | find-queue K
 *                                      a System V queue under key K */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/bpf.h>
#include <linux/perf_event.h>
#include <mqueue.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/fanotify.h>
#include <sys/klog.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/swap.h>
#include <sys/syscall.h>
#include <sys/timex.h>
#include <unistd.h>

#define KEYCTL_GET_KEYRING_ID 0
#define KEYCTL_CLEAR 7
#define KEYCTL_UNLINK 9
#define KEYCTL_READ 11
#define KEY_SPEC_SESSION_KEYRING (-3)

static void report(const char* name, long result) {
    printf("%s %d\n", name, result < 0 ? errno : 0);
}

/* A descriptor got is closed at once. */
static void report_fd(const char* name, long fd) {
    report(name, fd);
    if (fd >= 0) close((int)fd);
}

static int machine(void) {
    struct timex tick = {.modes = ADJ_TICK, .tick = 0};
    report("adjtimex", adjtimex(&tick));
    report("reboot", syscall(SYS_reboot, 0, 0, 0, NULL));
    char name[256] = {0};
    gethostname(name, sizeof name - 1);
    report("sethostname", sethostname(name, strlen(name)));
    report("swapoff", swapoff("/orvex-no-such-swap"));
    report("acct", acct("/orvex-no-such-file"));
    report("delete_module", syscall(SYS_delete_module, "orvex_no_such_module", O_NONBLOCK));
    union bpf_attr attr;
    memset(&attr, 0, sizeof attr);
    attr.prog_type = BPF_PROG_TYPE_KPROBE;
    attr.insn_cnt = 1;
    report_fd("bpf", syscall(SYS_bpf, BPF_PROG_LOAD, &attr, sizeof attr));
    struct perf_event_attr perf;
    memset(&perf, 0, sizeof perf);
    perf.size = sizeof perf;
    perf.type = PERF_TYPE_SOFTWARE;
    perf.config = PERF_COUNT_SW_CPU_CLOCK;
    report_fd("perf_event_open", syscall(SYS_perf_event_open, &perf, -1, 0, -1, 0));
    report_fd("fanotify_init", fanotify_init(FAN_CLASS_CONTENT, O_RDONLY));
    report("syslog", klogctl(10 /* SYSLOG_ACTION_SIZE_BUFFER */, NULL, 0));
    FILE* status = fopen("/proc/self/status", "r");
    char line[256];
    while (status != NULL && fgets(line, sizeof line, status) != NULL) {
        if (strncmp(line, "Cap", 3) == 0) fputs(line, stdout);
    }
    if (status != NULL) fclose(status);
    return 0;
}

static int objects(int shm, int msq, const char* queue, long key) {
    void* at = shmat(shm, NULL, 0);
    report("shmat", at == (void*)-1 ? -1 : 0);
    if (at != (void*)-1) {
        memcpy(at, "changed", 8);
        shmdt(at);
    }
    report("shmctl", shmctl(shm, IPC_RMID, NULL));
    struct {
        long type;
        char text[8];
    } message = {1, "changed"};
    report("msgsnd", msgsnd(msq, &message, sizeof message.text, IPC_NOWAIT));
    const mqd_t mq = mq_open(queue, O_WRONLY | O_NONBLOCK);
    report("mq_open", mq == (mqd_t)-1 ? -1 : 0);
    if (mq != (mqd_t)-1) {
        report("mq_send", mq_send(mq, "changed", 8, 0));
        mq_close(mq);
    }
    report("mq_unlink", mq_unlink(queue));
    char buffer[64];
    report("keyctl_read", syscall(SYS_keyctl, KEYCTL_READ, key, buffer, sizeof buffer));
    report("keyctl_unlink", syscall(SYS_keyctl, KEYCTL_UNLINK, key, KEY_SPEC_SESSION_KEYRING));
    report("keyctl_clear", syscall(SYS_keyctl, KEYCTL_CLEAR, KEY_SPEC_SESSION_KEYRING));
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "machine") == 0) return machine();
    if (argc == 6 && strcmp(argv[1], "objects") == 0) {
        return objects(atoi(argv[2]), atoi(argv[3]), argv[4], strtol(argv[5], NULL, 10));
    }
    if (argc == 3 && strcmp(argv[1], "make-queue") == 0) {
        report("msgget", msgget((key_t)strtol(argv[2], NULL, 10), IPC_CREAT | 0600));
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "find-queue") == 0) {
        report("msgget", msgget((key_t)strtol(argv[2], NULL, 10), 0));
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "session-keyring") == 0) {
        printf("%ld\n", syscall(SYS_keyctl, KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 0));
        return 0;
    }
    fprintf(stderr,
            "usage: confined_attempts machine | objects SHM MSQ MQ KEY | make-queue K | find-queue K | "
            "session-keyring\n");
    return 2;
}
