/*
 * Gives assembly routines sized global function symbols and C++ declarations unmangled names.
 */
#pragma once
#define asmlinkage extern "C"
#define ENTRY(name) .globl name; .type name, @function; name:
#define END(name) .size name, . - name
