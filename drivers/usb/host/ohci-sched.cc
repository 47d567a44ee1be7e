// The OHCI interrupt tree: 32 branches reached through the HCCA, an ED of
// interval n on every n-th branch from its own, slower EDs first so that
// faster ones form the shared tails, and no branch above its budget; and
// the root hub's class descriptor.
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

void ohci_hub_descriptor(u32 rh_a, u32 rh_b, unsigned int ports, u8 *desc)
{
	desc[0] = (u8)(9 + 2 * (ports / 8));
	desc[1] = 0x29;
	desc[2] = (u8)ports;
	u16 chars = 0;
	if (rh_a & RH_A_NPS)
		chars |= 0x0002;
	if (rh_a & RH_A_PSM)
		chars |= 0x0001;
	if (rh_a & RH_A_NOCP)
		chars |= 0x0010;
	else if (rh_a & RH_A_OCPM)
		chars |= 0x0008;
	desc[3] = (u8)chars;
	desc[4] = (u8)(chars >> 8);
	desc[5] = (u8)RH_A_POTPGT(rh_a);
	desc[6] = 0;
	// Removable bits, then the legacy power-control mask of all ones.
	for (int i = 7; i < 11; i++)
		desc[i] = 0xff;
	desc[7] = (u8)rh_b;
	if (ports > 7) {
		desc[8] = (u8)(rh_b >> 8);
		desc[9] = 0xff;
	} else {
		desc[8] = 0xff;
	}
}
