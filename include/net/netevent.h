#pragma once
// The chain that tells drivers about neighbour, path-MTU and redirect changes.
#include "vorix/compiler.h"

struct notifier_block;

enum netevent_notif_type {
	NETEVENT_NEIGH_UPDATE = 1,
	NETEVENT_PMTU_UPDATE,
	NETEVENT_REDIRECT,
};

struct netevent_redirect {
	struct dst_entry *old_;
	struct dst_entry *new_;
};

__BEGIN_C
int register_netevent_notifier(notifier_block *nb);
[[nodiscard]] int unregister_netevent_notifier(notifier_block *nb);
int call_netevent_notifiers(unsigned long val, void *v);
__END_C
