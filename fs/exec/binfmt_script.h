#pragma once
// The "#!" line of a script.

// Parses the first line of buf (the file's first 128 bytes, changed in
// place): interp gets the interpreter name, arg the optional argument (or
// null). -ENOEXEC when buf is no script or names no interpreter.
[[nodiscard]] int script_parse_line(char *buf, unsigned int size, char **interp, char **arg);
