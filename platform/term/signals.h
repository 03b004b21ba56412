// Ctrl-C, Ctrl-\ (SIGQUIT), SIGTERM and SIGHUP never cut a change to a
// file short: while a change is under way they wait for it to finish, then
// end the run with the cursor shown. Ctrl-Z shows the cursor before the
// stop; on continuing it is hidden again and the progress line redrawn.
#pragma once

// Installs the handlers (the host binary only). SIGPIPE is ignored, so a
// closed pipe on the output can never stop a repair half-way.
void sig_install();
// Brackets a change to a file: a file open for writing, a rename, a
// deletion (the drive brackets each), or the whole of what the scan does
// to one file, its outcome line included. Brackets nest.
void sig_enter_change();
void sig_leave_change();
// What a signal that ends the run does first, before its own action: to
// stop a helper process and remove what the run made. It runs inside the
// handler, so it may make only async-signal-safe calls. nullptr for none.
void sig_set_cleanup(void (*cleanup)());
