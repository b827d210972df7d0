// serial_redraw_all for the host builds, which have no serial port: it
// counts the requests.
#include "fake_serial.h"

#include "serial_keys.h"

namespace {
int redraws;
}

void serial_redraw_all() { redraws++; }

int fake::serial_redraws() { return redraws; }
