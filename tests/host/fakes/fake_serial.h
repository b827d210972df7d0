#pragma once
// The serial console's output side, as far as its keys need it: how many
// times the terminal was asked to redraw everything.

namespace fake {
int serial_redraws();
}  // namespace fake
