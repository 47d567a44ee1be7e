// Host stand-ins for the hook core (weak): a test that does not link
// net/netfilter/core.cc sees every hook list empty.
#include "vorix/netfilter.h"

#define NF_H(f, h) {&nf_hooks[f][h], &nf_hooks[f][h]}
#define NF_ROW(f) {NF_H(f, 0), NF_H(f, 1), NF_H(f, 2), NF_H(f, 3), NF_H(f, 4), NF_H(f, 5), NF_H(f, 6), NF_H(f, 7)}
__attribute__((weak)) list_head nf_hooks[NFPROTO_NUMPROTO][NF_MAX_HOOKS] = {
	NF_ROW(0), NF_ROW(1), NF_ROW(2), NF_ROW(3), NF_ROW(4),  NF_ROW(5), NF_ROW(6),
	NF_ROW(7), NF_ROW(8), NF_ROW(9), NF_ROW(10), NF_ROW(11), NF_ROW(12),
};

extern "C" __attribute__((weak)) int nf_hook_slow(u8, unsigned int, sk_buff *, net_device *, net_device *, nf_okfn_t,
						   int)
{
	return 1;
}

// Packets of host tests that do not link the hook core carry no connection.
extern "C" __attribute__((weak)) void nf_conntrack_destroy(void *) {}
