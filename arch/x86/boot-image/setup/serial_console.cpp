// The setup program's serial console: chosen from the command line before
// its first message. Its choice is not handed on; the decompressor decides
// again from the same line.
#include "serial.h"
#include "serial_console.h"

void setup_console_init(void) { serial_options_apply(); }
