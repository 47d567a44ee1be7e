// The OHCI interrupt tree: 32 branches reached through the HCCA, an ED of
// interval n on every n-th branch from its own, slower EDs first so that
// faster ones form the shared tails, and no branch above its budget.
#include "drivers/usb/host/ohci.h"
#include "vorix/errno.h"

static unsigned int tree_interval(unsigned int interval)
{
	if (!interval)
		return 1;
	return interval < NUM_INTS ? interval : NUM_INTS;
}

int ohci_balance(const ohci_tree *t, unsigned int interval, unsigned int load)
{
	int branch = -ENOSPC;
	interval = tree_interval(interval);
	for (unsigned int i = 0; i < interval; i++) {
		if (branch >= 0 && t->load[branch] <= t->load[i])
			continue;
		unsigned int j;
		for (j = i; j < NUM_INTS; j += interval)
			if (t->load[j] + (int)load > OHCI_BRANCH_BUDGET)
				break;
		if (j < NUM_INTS)
			continue;
		branch = (int)i;
	}
	return branch;
}

void ohci_periodic_link(ohci_tree *t, ohci_ed *ed)
{
	unsigned int interval = tree_interval(ed->interval);
	for (unsigned int i = ed->branch; i < NUM_INTS; i += interval) {
		ohci_ed **prev = &t->periodic[i];
		u32 *prev_p = &t->int_table[i];
		ohci_ed *here = *prev;
		while (here && here != ed && here->interval >= ed->interval) {
			prev = &here->ed_next;
			prev_p = &here->hwNextED;
			here = *prev;
		}
		if (here != ed) {
			ed->ed_next = here;
			if (here)
				ed->hwNextED = *prev_p;
			__atomic_thread_fence(__ATOMIC_SEQ_CST);
			*prev = ed;
			*prev_p = (u32)ed->dma;
			__atomic_thread_fence(__ATOMIC_SEQ_CST);
		}
		t->load[i] += ed->load;
	}
	ed->in_tree = 1;
}

void ohci_periodic_unlink(ohci_tree *t, ohci_ed *ed)
{
	unsigned int interval = tree_interval(ed->interval);
	for (unsigned int i = ed->branch; i < NUM_INTS; i += interval) {
		ohci_ed **prev = &t->periodic[i];
		u32 *prev_p = &t->int_table[i];
		while (*prev && *prev != ed) {
			prev_p = &(*prev)->hwNextED;
			prev = &(*prev)->ed_next;
		}
		// Absent: an earlier branch already took the shared tail out.
		if (*prev) {
			*prev_p = ed->hwNextED;
			*prev = ed->ed_next;
		}
		t->load[i] -= ed->load;
	}
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	ed->in_tree = 0;
}
