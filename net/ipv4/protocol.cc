// The IPv4 transport-protocol table: one handler per protocol number,
// read without locks by delivery, changed under inet_proto_lock.
#include "net/arp.h"
#include "net/icmp.h"
#include "net/inet_frag.h"
#include "net/inet_sock.h"
#include "net/ip.h"
#include "net/protocol.h"
#include "net/raw.h"
#include "vorix/export.h"
#include "vorix/netdevice.h"
#include "vorix/rcupdate.h"
#include "vorix/spinlock.h"

// Registers and removes handlers in a table indexed by protocol number; a slot takes one handler
// at a time, and only its current owner can clear it.
const net_protocol *inet_protos[MAX_INET_PROTOS];
static DEFINE_SPINLOCK(inet_proto_lock);

int inet_add_protocol(const net_protocol *prot, unsigned char num)
{
	spin_guard_bh g(&inet_proto_lock);
	if (inet_protos[num])
		return -1;
	rcu_assign_pointer(inet_protos[num], prot);
	return 0;
}
EXPORT_SYMBOL(inet_add_protocol);

int inet_del_protocol(const net_protocol *prot, unsigned char num)
{
	{
		spin_guard_bh g(&inet_proto_lock);
		if (inet_protos[num] != prot)
			return -1;
		rcu_assign_pointer(inet_protos[num], (const net_protocol *)nullptr);
	}
	// Waits for readers that may still hold the old pointer, so the caller may free prot
	// afterwards. It sleeps, hence the lock is released first.
	synchronize_net();
	return 0;
}
EXPORT_SYMBOL(inet_del_protocol);
