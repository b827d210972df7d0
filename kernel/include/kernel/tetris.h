#pragma once
// Full-screen program started by the shell's "tetris" command.
void tetris_run();
