#pragma once
// The terminal core's device numbers: the numbered terminals and the
// auxiliary devices (/dev/tty, /dev/console, /dev/ptmx).
#define TTY_MAJOR 4
#define TTYAUX_MAJOR 5
