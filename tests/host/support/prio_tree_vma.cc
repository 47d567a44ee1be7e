// Host stand-in: tests that build trees of memory mappings define their own.
#include <cstdio>
#include <cstdlib>

struct raw_prio_tree_node;

extern "C" __attribute__((weak)) void vma_prio_tree_index(const raw_prio_tree_node *, unsigned long *,
							 unsigned long *)
{
	std::fprintf(stderr, "vma_prio_tree_index: no memory mappings on the host\n");
	std::abort();
}
