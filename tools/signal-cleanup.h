#pragma once

// What the host programs do when SIGINT, SIGTERM, SIGHUP or SIGXFSZ (a write
// past the limit on the size of files) arrives: the library's writers leave
// nothing unfinished behind (ggml_remove_unfinished_outputs: the temporary
// file beside an output being replaced, and an output the program made and
// has not completed), and the program then ends as the signal ends it, so
// the exit status its caller sees shows that signal. A signal ignored when
// the program starts stays ignored: SIGHUP under nohup, and SIGXFSZ for a
// caller that wants the write to fail with EFBIG instead (the writer then
// fails and cleans up on its own).
//
// Included by each program in tools/; call tool_clean_up_on_signals() first
// thing in main, before any thread starts.

#include "ggml.h"

#include <errno.h>
#include <signal.h>
#include <string.h>

static const int k_tool_cleanup_signals[] = { SIGINT, SIGTERM, SIGHUP, SIGXFSZ };

// The signal's default action, prepared before any handler can run so that
// the handler only passes it on.
static struct sigaction tool_default_action;

// Only async-signal-safe calls: the library's removal only unlinks, then the
// default action is put back and the signal raised again. It is blocked here
// until the handler returns, and then ends the process. A second signal that
// arrives meanwhile on another thread runs this handler there as well, which
// only unlinks the same names again.
static void tool_clean_up_and_end(int sig) {
    const int saved_errno = errno;
    ggml_remove_unfinished_outputs();
    sigaction(sig, &tool_default_action, NULL);
    raise(sig);
    errno = saved_errno;
}

static void tool_clean_up_on_signals(void) {
    memset(&tool_default_action, 0, sizeof(tool_default_action));
    tool_default_action.sa_handler = SIG_DFL;
    sigemptyset(&tool_default_action.sa_mask);

    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = tool_clean_up_and_end;
    // one handler at a time on a thread: the others wait until it has ended
    // the process
    sigemptyset(&sa.sa_mask);
    for (const int sig : k_tool_cleanup_signals) {
        sigaddset(&sa.sa_mask, sig);
    }
    for (const int sig : k_tool_cleanup_signals) {
        struct sigaction old;
        if (sigaction(sig, NULL, &old) != 0) {
            continue;
        }
        // a program starts with each signal at its default or ignored
        if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN) {
            continue;
        }
        sigaction(sig, &sa, NULL);
    }
}
