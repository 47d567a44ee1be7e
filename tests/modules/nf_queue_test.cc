// A queue handler for tests: every IPv4 packet a rule queues is given
// back at once with the verdict in the parameter "verdict" (1 accept,
// 0 drop), and counted by verdict in "accepted" and "dropped"; "largest"
// is the length of the longest packet given.
#include "vorix/module.h"
#include "vorix/moduleparam.h"
#include "vorix/netfilter.h"
#include "vorix/printk.h"
#include "vorix/skbuff.h"

static int verdict = 1;
module_param(verdict, int, 0644);
static int accepted;
module_param(accepted, int, 0444);
static int dropped;
module_param(dropped, int, 0444);
static int largest;
module_param(largest, int, 0444);

static int queue_test_out(nf_queue_entry *entry, unsigned int)
{
	unsigned int v = verdict ? NF_ACCEPT : NF_DROP;
	if ((int)entry->skb->len > largest)
		largest = (int)entry->skb->len;
	if (v == NF_ACCEPT)
		accepted++;
	else
		dropped++;
	nf_reinject(entry, v);
	return 0;
}

static const nf_queue_handler queue_test_handler = {
	.outfn = queue_test_out,
	.name = "nf_queue_test",
};

static int nf_queue_test_init(void) { return nf_register_queue_handler(NFPROTO_IPV4, &queue_test_handler); }

static void nf_queue_test_exit(void) { nf_unregister_queue_handlers(&queue_test_handler); }

module_init(nf_queue_test_init);
module_exit(nf_queue_test_exit);
MODULE_LICENSE("GPL");
