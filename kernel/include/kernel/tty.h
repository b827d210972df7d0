#pragma once
// The early terminal: only its start-up blanking is used.
void terminal_initialize();
