#include "kernel/portal.h"

// The song player is not written yet: the command returns at once.
void portal_run() {}
