#include "kernel/tetris.h"

// The falling-block game is not written yet: the command returns at once.
void tetris_run() {}
