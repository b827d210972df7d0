#pragma once
// Full-screen program started by the shell's "art" command.
void art_run();
