// The setup program's serial console set-up (the options: common/serial.h).
#pragma once
#include "serial.h"

// Reads "earlyprintk" and then, when that set up no port, "console", and
// programs the UART; from then on setup_putchar copies to it.
void setup_console_init(void);
