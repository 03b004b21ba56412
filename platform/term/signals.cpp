#include "platform/term/signals.h"

#include <unistd.h>
#include <cerrno>
#include <csignal>

#include "platform/dos.h"
#include "platform/term/console.h"

namespace {

volatile sig_atomic_t g_depth = 0;    // changes under way
volatile sig_atomic_t g_pending = 0;  // a signal that waits for them
void (*volatile g_cleanup)() = nullptr;

// Ends the run by the signal's own default action, so the parent sees it.
[[noreturn]] void Die(int sig) {
    // The cleanup runs to its end: no other ending signal cuts into it.
    sigset_t ending;
    sigemptyset(&ending);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&ending, s);
    sigprocmask(SIG_BLOCK, &ending, nullptr);
    void (*cleanup)() = g_cleanup;
    g_cleanup = nullptr;
    if (cleanup) cleanup();
    // In a handler, on the way out: a failure here has no one to tell, and
    // _exit below ends the run all the same.
    (void)std::signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    (void)raise(sig);
    _exit(128 + sig);
}

void OnSignal(int sig) {
    if (g_depth > 0) {
        g_pending = sig;
        return;
    }
    con_signal_restore();
    Die(sig);
}

void Catch(int sig, void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(sig, &sa, nullptr);
}

// Ctrl-Z: the cursor is shown for the shell, then the process stops by the
// default action, so the shell sees a stopped job. Stopping during a change
// is harmless: the change goes on when the run is continued.
void OnStop(int) {
    int saved = errno;
    con_signal_restore();
    Catch(SIGTSTP, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    (void)raise(SIGTSTP);  // a stop that fails leaves the run going, as continued
    // Continued here, after OnContinue; or not stopped at all (an orphaned
    // process group), and then the cursor must be hidden again too.
    con_signal_resume();
    Catch(SIGTSTP, OnStop);
    errno = saved;
}

void OnContinue(int) {
    int saved = errno;
    con_signal_resume();
    errno = saved;
}

}  // namespace

void sig_install() {
    Catch(SIGINT, OnSignal);
    Catch(SIGTERM, OnSignal);
    Catch(SIGHUP, OnSignal);
    Catch(SIGQUIT, OnSignal);
    // A stop that was ignored when the run began (no job control) stays so.
    struct sigaction old {};
    if (sigaction(SIGTSTP, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) Catch(SIGTSTP, OnStop);
    Catch(SIGCONT, OnContinue);
    (void)std::signal(SIGPIPE, SIG_IGN);  // cannot fail for a valid signal
}

void sig_enter_change() { g_depth = g_depth + 1; }

void sig_leave_change() {
    g_depth = g_depth - 1;
    if (g_depth == 0 && g_pending) {
        int sig = g_pending;
        con_finish();
        Die(sig);
    }
}

void sig_set_cleanup(void (*cleanup)()) { g_cleanup = cleanup; }
