#include "tests/oracle/program_runner.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tests/dos_file_ops.h"

using test_support::open_output_file;

extern char** environ;

namespace oracle {
namespace {

// What the child needs, built before the fork: the child only makes system calls.
struct ChildPlan {
    std::vector<std::string> candidates;  // argv[0], or each PATH directory joined with it
    std::vector<char*> argv;
    std::vector<char*> envp;
    int null_fd = -1;
    int out_fd = -1;
    int report_fd = -1;  // write end of the pipe that tells the parent why exec failed
};

std::vector<std::string> program_candidates(const std::string& program) {
    if (program.find('/') != std::string::npos) return {program};
    const char* path = std::getenv("PATH");
    const std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    // An archiver is started once for every member: where PATH has it is looked up once.
    struct Found {
        std::string dirs, program, file;
    };
    static std::vector<Found> found;
    for (const Found& f : found)
        if (f.program == program && f.dirs == dirs) return {f.file};
    std::vector<std::string> candidates;
    size_t start = 0;
    for (;;) {
        const size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string_view dir = end > start ? std::string_view(dirs).substr(start, end - start) : ".";
        candidates.push_back(std::string(dir) + "/" + program);
        if (end == dirs.size()) break;
        start = end + 1;
    }
    for (const std::string& c : candidates) {
        struct stat st;
        if (stat(c.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(c.c_str(), X_OK) == 0) {
            found.push_back({dirs, program, c});
            return {c};
        }
    }
    return candidates;  // the child's exec says why none of them runs
}

bool named_in(const char* entry, const std::vector<std::string>& names) {
    const char* eq = std::strchr(entry, '=');
    const std::string_view name(entry, eq != nullptr ? static_cast<size_t>(eq - entry) : std::strlen(entry));
    for (const std::string& n : names)
        if (name == n) return true;
    return false;
}

// Keeps fds 0-2 free for the child's own standard streams, so that no dup2 below can
// land on one of its own sources.
int above_standard_streams(int fd) {
    if (fd < 0 || fd > 2) return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return moved;
}

void close_others_on_exec() {
    if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    const long limit = sysconf(_SC_OPEN_MAX);
    for (int fd = 3; fd < (limit > 0 && limit < 65536 ? limit : 65536); ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
}

[[noreturn]] void run_child(const ChildPlan& plan) {
    int failure = 0;
    if (setsid() < 0 || dup2(plan.null_fd, STDIN_FILENO) < 0 || dup2(plan.out_fd, STDOUT_FILENO) < 0) {
        failure = errno;
    } else {
        close_others_on_exec();
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        // execve, not execvp: a file without a #! line must not be handed to /bin/sh.
        failure = ENOENT;
        for (const std::string& candidate : plan.candidates) {
            execve(candidate.c_str(), plan.argv.data(), plan.envp.data());
            if (errno != ENOENT && errno != ENOTDIR && errno != EACCES) {
                failure = errno;
                break;
            }
            if (errno == EACCES) failure = EACCES;
        }
    }
    while (write(plan.report_fd, &failure, sizeof failure) < 0 && errno == EINTR) {
    }
    _exit(127);
}

}  // namespace

int run_program(const std::vector<std::string>& argv, std::string_view out_dos_path,
                const std::vector<std::string>& unset_env) {
    if (argv.empty()) return -1;
    ChildPlan plan;
    plan.candidates = program_candidates(argv[0]);
    for (const std::string& a : argv) plan.argv.push_back(const_cast<char*>(a.c_str()));
    plan.argv.push_back(nullptr);
    for (char** e = environ; *e != nullptr; ++e)
        if (!named_in(*e, unset_env)) plan.envp.push_back(*e);
    plan.envp.push_back(nullptr);

    plan.out_fd = above_standard_streams(open_output_file(out_dos_path));
    if (plan.out_fd < 0) return -1;
    plan.null_fd = above_standard_streams(open("/dev/null", O_RDONLY | O_CLOEXEC));
    int report[2] = {-1, -1};
    if (plan.null_fd >= 0 && pipe2(report, O_CLOEXEC) == 0) {
        report[0] = above_standard_streams(report[0]);
        report[1] = above_standard_streams(report[1]);
    }
    plan.report_fd = report[1];

    const pid_t pid = plan.null_fd >= 0 && report[0] >= 0 && report[1] >= 0 ? fork() : -1;
    if (pid == 0) run_child(plan);
    for (int fd : {plan.out_fd, plan.null_fd, report[1]})
        if (fd >= 0) close(fd);
    if (pid < 0) {
        if (report[0] >= 0) close(report[0]);
        return -1;
    }

    int exec_failure = 0;
    ssize_t got;
    while ((got = read(report[0], &exec_failure, sizeof exec_failure)) < 0 && errno == EINTR) {
    }
    close(report[0]);

    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (got > 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace oracle
