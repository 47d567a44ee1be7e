// The connection list of /proc/net/nf_conntrack when an entry it stands on
// is led onto another chain: the bucket is walked again from its head, and
// each connection still shows once.
#include "net/net_namespace.h"
#include "net/netfilter/nf_conntrack.h"
#include "vorix/byteorder.h"
#include "vorix/err.h"
#include "vorix/fs_struct.h"
#include "vorix/ktest.h"
#include "vorix/mount.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/seq_file.h"
#include "vorix/seqlock.h"
#include "vorix/socket_abi.h"
#include "vorix/string.h"
#include "ktest_files.h"

namespace {

constexpr u8 KT_PROTO = 253; // left to experiments: no tracker of its own

nf_conn *walked[2];
int shown[2];

// Prints which entry it is at; the second entry's first showing leads the
// walk off its bucket, and the first entry's second one undoes that.
int kt_print_tuple(seq_file *s, const nf_ct_tuple *t)
{
	for (int i = 0; i < 2; i++) {
		if (t != &walked[i]->tuplehash[IP_CT_DIR_ORIGINAL].tuple)
			continue;
		seq_printf(s, "kt=%c ", 'A' + i);
		shown[i]++;
		nf_ct_nulls_node *end = &walked[1]->tuplehash[IP_CT_DIR_ORIGINAL].hnnode;
		if (i == 1 && shown[1] == 1)
			__atomic_store_n(&end->next, nf_ct_nulls_marker(1), __ATOMIC_RELEASE);
		if (i == 0 && shown[0] == 2)
			__atomic_store_n(&end->next, nf_ct_nulls_marker(0), __ATOMIC_RELEASE);
	}
	return 0;
}

nf_ct_l4proto_ops kt_l4 = {
	.l3proto = AF_INET,
	.l4proto = KT_PROTO,
	.print_tuple = kt_print_tuple,
	.name = "kt",
};

int count_of(const char *text, const char *word)
{
	int n = 0;
	for (const char *p = strstr(text, word); p; p = strstr(p + 1, word))
		n++;
	return n;
}

} // namespace

KTEST_THREADED(nf_conntrack_list_shows_a_moved_bucket_once)
{
	if (!current->fs || !current->fs->root.dentry)
		KTEST_SKIP("no root file system");
	KEXPECT(nf_conntrack_l4proto_register(&kt_l4) == 0);
	nf_ct_tuple t[2][2] = {};
	for (int i = 0; i < 2; i++) {
		for (int d = 0; d < 2; d++) {
			t[i][d].src.l3num = AF_INET;
			t[i][d].dst.protonum = KT_PROTO;
			t[i][d].dst.dir = (u8)d;
			t[i][d].src.u3.ip = htonl(0x0a000001 + i);
			t[i][d].dst.u3.ip = htonl(0x0a0000fe);
		}
		walked[i] = nf_conntrack_alloc(&init_net, &t[i][0], &t[i][1], GFP_KERNEL);
		KEXPECT(!IS_ERR(walked[i]));
		if (IS_ERR(walked[i]))
			return;
		shown[i] = 0;
	}
	// Bucket 0 holds A then B; bucket 1 is empty.
	static nf_ct_nulls_head table[2];
	nf_ct_nulls_node *a = &walked[0]->tuplehash[IP_CT_DIR_ORIGINAL].hnnode;
	nf_ct_nulls_node *b = &walked[1]->tuplehash[IP_CT_DIR_ORIGINAL].hnnode;
	table[0].first = a;
	a->pprev = &table[0].first;
	a->next = b;
	b->pprev = &a->next;
	b->next = nf_ct_nulls_marker(0);
	table[1].first = nf_ct_nulls_marker(1);

	netns_ct *ns = nf_ct_pernet(&init_net);
	spin_lock_bh(&nf_conntrack_lock);
	nf_ct_nulls_head *real = ns->hash;
	const unsigned int real_size = ns->htable_size;
	write_seqlock(&ns->hash_seq);
	ns->hash = table;
	ns->htable_size = 2;
	write_sequnlock(&ns->hash_seq);
	spin_unlock_bh(&nf_conntrack_lock);

	static char text[4096];
	long n;
	{
		kernel_uaccess_scope ds;
		KEXPECT(sys_mkdir("/ktct", 0755) == 0);
		KEXPECT(do_mount((char *)"proc", (char *)"/ktct", (char *)"proc", 0, nullptr) == 0);
		n = read_text("/ktct/net/nf_conntrack", text, sizeof(text));
		KEXPECT(sys_umount((char *)"/ktct", 0) == 0);
		KEXPECT(sys_rmdir("/ktct") == 0);
	}

	spin_lock_bh(&nf_conntrack_lock);
	write_seqlock(&ns->hash_seq);
	ns->hash = real;
	ns->htable_size = real_size;
	write_sequnlock(&ns->hash_seq);
	spin_unlock_bh(&nf_conntrack_lock);
	synchronize_rcu();

	KEXPECT(n > 0);
	// The walk did go round the bucket a second time.
	KEXPECT(shown[0] == 2 && shown[1] == 2);
	if (count_of(text, "kt=A") != 1 || count_of(text, "kt=B") != 1)
		printk(KERN_ERR "ktest: nf_conntrack read:\n%s\n", text);
	KEXPECT(count_of(text, "kt=A") == 1);
	KEXPECT(count_of(text, "kt=B") == 1);
	for (nf_conn *ct : walked) {
		ct->tuplehash[IP_CT_DIR_ORIGINAL].hnnode.pprev = nullptr;
		nf_conntrack_free(ct);
	}
	nf_conntrack_l4proto_unregister(&kt_l4);
}
