// The netevent chain: neighbour, path-MTU and redirect changes for the
// drivers that care. Callers may be in softirq context.
#include "net/netevent.h"
#include "vorix/notifier.h"

namespace {
ATOMIC_NOTIFIER_HEAD(netevent_notif_chain);
}

extern "C" {

int register_netevent_notifier(notifier_block *nb)
{
	return atomic_notifier_chain_register(&netevent_notif_chain, nb);
}

int unregister_netevent_notifier(notifier_block *nb)
{
	return atomic_notifier_chain_unregister(&netevent_notif_chain, nb);
}

int call_netevent_notifiers(unsigned long val, void *v)
{
	return atomic_notifier_call_chain(&netevent_notif_chain, val, v);
}

} // extern "C"
