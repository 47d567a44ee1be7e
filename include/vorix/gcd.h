#pragma once
// Greatest common divisor and least common multiple (lib/gcd.cc).
#include "vorix/compiler.h"

__BEGIN_C
// Both arguments must be non-zero.
unsigned long gcd(unsigned long a, unsigned long b) __attribute__((const));
// With a zero argument, the other one.
unsigned long lcm(unsigned long a, unsigned long b) __attribute__((const));
__END_C
