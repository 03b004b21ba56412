#include "platform/signals.h"

#include <csignal>
#include <unistd.h>

#include "platform/console.h"
#include "platform/dos.h"

namespace {

volatile sig_atomic_t g_depth = 0;    // changes under way
volatile sig_atomic_t g_pending = 0;  // a signal that waits for them

// Ends the run by the signal's own default action, so the parent sees it.
[[noreturn]] void Die(int sig) {
    std::signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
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

}  // namespace

void sig_install() {
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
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
