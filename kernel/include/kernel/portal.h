#pragma once
// The song player, started by the shell's "portal" command: plays the song
// of kernel/portal/still_alive to its end, or until Ctrl+C, and returns.
void portal_run();
