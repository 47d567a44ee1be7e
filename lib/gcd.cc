// Greatest common divisor by Euclid's remainders, and the least common
// multiple from it.
#include "vorix/gcd.h"

extern "C" unsigned long gcd(unsigned long a, unsigned long b)
{
	if (a < b) {
		unsigned long t = a;
		a = b;
		b = t;
	}
	if (!b)
		return a;
	unsigned long r;
	while ((r = a % b) != 0) {
		a = b;
		b = r;
	}
	return b;
}

extern "C" unsigned long lcm(unsigned long a, unsigned long b)
{
	if (a && b)
		// Dividing first keeps every multiple that fits from overflowing.
		return a / gcd(a, b) * b;
	return b ? b : a;
}
