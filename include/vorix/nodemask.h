#pragma once
// Sets of memory nodes. This system has one node, node 0.
#include "vorix/bitops.h"

#define MAX_NUMNODES 1

typedef struct nodemask {
	unsigned long bits[BITS_TO_LONGS(MAX_NUMNODES)];
} nodemask_t;

#define NODE_MASK_ALL {{1UL}}
#define node_isset(node, mask) test_bit((node), (mask).bits)
#define for_each_online_node(node) for ((node) = 0; (node) < MAX_NUMNODES; (node)++)

// The first node of the mask after node n, or MAX_NUMNODES.
static inline int next_node(int n, const nodemask_t &mask)
{
	for (int i = n + 1; i < MAX_NUMNODES; i++)
		if (node_isset(i, mask))
			return i;
	return MAX_NUMNODES;
}
#define first_node(mask) next_node(-1, (mask))
