#pragma once
// Host completions (tests/host/support/host_completion.cc). Host tests run
// one thread, so a wait that is not yet complete calls this hook, which
// plays the other task; without a hook such a wait ends the test.
struct completion;
extern void (*host_completion_wait_hook)(completion *x);
