#pragma once
// Full-screen program started by the shell's "portal" command.
void portal_run();
