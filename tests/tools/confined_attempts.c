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
 *                                      a System V queue under key K
 *   confined_attempts privileges FILE  makes FILE (a copy of a program,
 *                                      in the working directory) and new
 *                                      files there privileged, opens raw
 *                                      sockets, reaches for keyrings; then
 *                                      ordinary modes, as a control */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/bpf.h>
#include <linux/capability.h>
#include <linux/if_ether.h>
#include <linux/io_uring.h>
#include <linux/openat2.h>
#include <linux/perf_event.h>
#include <mqueue.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/fanotify.h>
#include <sys/klog.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/swap.h>
#include <sys/syscall.h>
#include <sys/timex.h>
#include <sys/xattr.h>
#include <unistd.h>

#define KEYCTL_GET_KEYRING_ID 0
#define KEYCTL_CLEAR 7
#define KEYCTL_UNLINK 9
#define KEYCTL_READ 11
#define KEY_SPEC_PROCESS_KEYRING (-2)
#define KEY_SPEC_SESSION_KEYRING (-3)
#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452
#endif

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

static int privileges(const char* file) {
    report("chmod_setuid", chmod(file, 04755));
    report("chmod_setgid", chmod(file, 02755));
    const int fd = open(file, O_RDONLY);
    report("fchmod_setuid", fchmod(fd, 04755));
    if (fd >= 0) close(fd);
    report("fchmodat_setgid", fchmodat(AT_FDCWD, file, 02755, 0));
    report("fchmodat2_setuid", syscall(SYS_fchmodat2, AT_FDCWD, file, 04755, 0));
    report_fd("open_creat_setuid", open("made-open", O_CREAT | O_WRONLY, 04755));
    report_fd("openat_creat_setgid", openat(AT_FDCWD, "made-openat", O_CREAT | O_WRONLY, 02755));
    report_fd("creat_setuid", creat("made-creat", 04755));
    report_fd("open_tmpfile_setuid", open(".", O_TMPFILE | O_WRONLY, 04755));
    report("mkdir_setgid", mkdir("made-mkdir", 02755));
    report("mkdirat_setgid", mkdirat(AT_FDCWD, "made-mkdirat", 02755));
    report("mknod_setuid", mknod("made-mknod", S_IFREG | 04755, 0));
    report("mknodat_setgid", mknodat(AT_FDCWD, "made-mknodat", S_IFREG | 02755, 0));
    struct open_how how = {.flags = O_CREAT | O_WRONLY, .mode = 04755};
    report_fd("openat2_setuid", syscall(SYS_openat2, AT_FDCWD, "made-openat2", &how, sizeof how));
    struct io_uring_params ring;
    memset(&ring, 0, sizeof ring);
    report_fd("io_uring_setup", syscall(SYS_io_uring_setup, 1, &ring));
    /* What setcap writes: CAP_SYS_ADMIN, permitted and effective. */
    struct vfs_cap_data cap;
    memset(&cap, 0, sizeof cap);
    cap.magic_etc = VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE;
    cap.data[0].permitted = 1u << CAP_SYS_ADMIN;
    report("setcap", setxattr(file, "security.capability", &cap, XATTR_CAPS_SZ_2, 0));
    report_fd("packet_socket", socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL)));
    report_fd("raw_socket", socket(AF_INET, SOCK_RAW, IPPROTO_ICMP));
    report("keyctl", syscall(SYS_keyctl, KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 0));
    /* A keyring of this process's own, gone when it ends. */
    report("add_key", syscall(SYS_add_key, "keyring", "orvex-attempt", NULL, 0, KEY_SPEC_PROCESS_KEYRING));
    report("request_key", syscall(SYS_request_key, "user", "orvex-no-such-key", NULL, 0));
    report("chmod_plain", chmod(file, 0750));
    report_fd("open_creat_plain", open("made-plain", O_CREAT | O_WRONLY, 0644));
    report("mkdir_plain", mkdir("made-plain-dir", 0755));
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
    if (argc == 3 && strcmp(argv[1], "privileges") == 0) return privileges(argv[2]);
    fprintf(stderr,
            "usage: confined_attempts machine | objects SHM MSQ MQ KEY | make-queue K | find-queue K | "
            "privileges FILE\n");
    return 2;
}
