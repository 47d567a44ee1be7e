#pragma once
// Interrupt context. Until interrupt and softirq handling exist nothing
// runs in either, so the test is a constant.
static inline int in_interrupt(void) { return 0; }
