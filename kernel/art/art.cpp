#include "kernel/art.h"

// The generative fingerprint is not drawn yet: the command returns at once.
void art_run() {}
