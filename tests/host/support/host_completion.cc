// Host stand-ins for completions: single-threaded, see host_completion.h.
#include <cstdio>
#include <cstdlib>
#include "host_completion.h"
#include "vorix/completion.h"

// Waiting takes one from done; at zero it calls this hook and tries again until done is non-zero,
// or aborts when no hook is set.
void (*host_completion_wait_hook)(completion *x);

extern "C" {
__attribute__((weak)) void complete(completion *x) { x->done++; }
// Adds 4294967295 / 2 = 2147483647, so a great many later waits pass, though each still takes one.
__attribute__((weak)) void complete_all(completion *x) { x->done += ~0U / 2; }
__attribute__((weak)) bool try_wait_for_completion(completion *x)
{
	if (!x->done)
		return false;
	x->done--;
	return true;
}
__attribute__((weak)) void wait_for_completion(completion *x)
{
	while (!try_wait_for_completion(x)) {
		if (!host_completion_wait_hook) {
			std::fprintf(stderr, "wait_for_completion: would wait forever\n");
			std::abort();
		}
		host_completion_wait_hook(x);
	}
}
__attribute__((weak)) bool completion_done(completion *x) { return x->done != 0; }
}
