// The program's entry on this host: the host drive, the console on the
// standard output, the signal handlers; then the run.

#include <new>

#include "driver/driver.h"
#include "platform/console.h"
#include "platform/dos.h"
#include "platform/signals.h"

int main(int argc, char** argv) {
    dos_use_host();
    con_open_stdout();
    sig_install();
    int status;
    try {
        status = ZapwormMain(argc, argv);
    } catch (const std::bad_alloc&) {
        // The drive answers a failed allocation as a failed service; one
        // that still gets here ends the run, said, with the cursor shown.
        con_printf("\nError : Insufficient memory\n");
        status = 2;
    }
    con_finish();
    // Output that was lost is a failure too; an infection found still says 1.
    if (status == 0 && con_failed()) status = 2;
    return status;
}
