#pragma once

// A built program run as a child process, started the way a shell or a job
// runner starts it: SIGINT, SIGTERM, SIGHUP and SIGXFSZ at their defaults or
// ignored as chosen, none of them blocked, no core file, and an optional
// limit on the size of files. Its standard output and standard error come
// back through one pipe. Header-only, for the tests that see only the shared
// library as well.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

struct qv_program_setup {
    std::vector<int> ignored;                  // signals the program starts with ignored
    rlim_t           fsize_limit = RLIM_INFINITY; // its RLIMIT_FSIZE, in bytes
};

struct qv_program {
    pid_t       pid = -1;
    int         out = -1; // read end of the pipe; -1 once it reached its end
    std::string output;   // what was read from it so far
};

// Starts args[0] with args. False when the pipe or the child cannot be made
// (a program that cannot be run exits with 127).
inline bool qv_start_program(qv_program & p, const std::vector<std::string> & args, const qv_program_setup & setup = {}) {
    std::vector<char *> argv;
    for (const std::string & a : args) {
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);
    static const int k_signals[] = { SIGINT, SIGTERM, SIGHUP, SIGXFSZ };
    bool ignore[sizeof(k_signals) / sizeof(k_signals[0])] = {};
    for (size_t i = 0; i < sizeof(k_signals) / sizeof(k_signals[0]); i++) {
        for (int sig : setup.ignored) {
            ignore[i] = ignore[i] || sig == k_signals[i];
        }
    }

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return false;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (pid == 0) {
        // only async-signal-safe calls until the exec
        for (size_t i = 0; i < sizeof(k_signals) / sizeof(k_signals[0]); i++) {
            signal(k_signals[i], ignore[i] ? SIG_IGN : SIG_DFL);
        }
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        const struct rlimit no_core = { 0, 0 };
        setrlimit(RLIMIT_CORE, &no_core); // SIGXFSZ would dump one in the working folder
        if (setup.fsize_limit != RLIM_INFINITY) {
            const struct rlimit fsize = { setup.fsize_limit, setup.fsize_limit };
            setrlimit(RLIMIT_FSIZE, &fsize);
        }
        const int null_in = open("/dev/null", O_RDONLY);
        if (null_in >= 0) {
            dup2(null_in, STDIN_FILENO);
        }
        dup2(fds[1], STDOUT_FILENO);
        dup2(fds[1], STDERR_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    p.pid    = pid;
    p.out    = fds[0];
    p.output = "";
    return true;
}

// Reads what the program has written, waiting at most timeout_ms for more;
// false once the pipe has reached its end (every writer gone) or on an error.
inline bool qv_read_program_output(qv_program & p, int timeout_ms) {
    if (p.out < 0) {
        return false;
    }
    struct pollfd pfd = { p.out, POLLIN, 0 };
    const int n = poll(&pfd, 1, timeout_ms);
    if (n < 0) {
        return errno == EINTR;
    }
    if (n == 0) {
        return true;
    }
    char buf[4096];
    const ssize_t got = read(p.out, buf, sizeof(buf));
    if (got > 0) {
        p.output.append(buf, (size_t) got);
        return true;
    }
    if (got < 0 && errno == EINTR) {
        return true;
    }
    close(p.out);
    p.out = -1;
    return false;
}

// Reads until the output holds text; false when the program's pipe ended or
// timeout_ms passed first.
inline bool qv_wait_for_program_output(qv_program & p, const std::string & text, int timeout_ms) {
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (p.output.find(text) == std::string::npos) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long waited = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (waited >= timeout_ms || !qv_read_program_output(p, (int) (timeout_ms - waited))) {
            return p.output.find(text) != std::string::npos;
        }
    }
    return true;
}

// Reads the rest of the output and answers the program's wait status; one
// that has not ended after timeout_s seconds is killed (SIGKILL).
inline int qv_finish_program(qv_program & p, int timeout_s = 30) {
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    bool killed = false;
    while (qv_read_program_output(p, 200)) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (!killed && now.tv_sec - start.tv_sec >= timeout_s) {
            kill(p.pid, SIGKILL);
            killed = true;
        }
    }
    int status = -1;
    while (waitpid(p.pid, &status, 0) < 0 && errno == EINTR) {
    }
    p.pid = -1;
    return status;
}

// "exit <code>" or "signal <n> (<name>)", for messages.
inline std::string qv_describe_status(int status) {
    if (WIFEXITED(status)) {
        return "exit " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        const char * name = strsignal(WTERMSIG(status));
        return "signal " + std::to_string(WTERMSIG(status)) + " (" + (name ? name : "?") + ")";
    }
    return "wait status " + std::to_string(status);
}
