// The container of a listening socket's connection requests: sizing and
// allocating the hash table of half-open requests, and tearing it down.
#include "net/request_sock.h"
#include "vorix/printk.h"
#include "vorix/random.h"
#include "vorix/slab.h"
#include "vorix/errno.h"
#include "vorix/vmalloc.h"

extern "C" {
// TCP replaces this at its start-up with a value fitted to its tables.
int sysctl_max_syn_backlog = 256;
}

namespace {

constexpr size_t PAGE_BYTES = 4096;

size_t table_size(u32 n) { return sizeof(listen_sock) + n * sizeof(request_sock *); }

void free_table(listen_sock *lopt)
{
	if (table_size(lopt->nr_table_entries) <= PAGE_BYTES)
		kfree(lopt);
	else
		vfree(lopt);
}

} // namespace

extern "C" {

void reqsk_free(request_sock *req)
{
	if (req->rsk_ops->destructor)
		req->rsk_ops->destructor(req);
	kmem_cache_free(req->rsk_ops->slab, req);
}

int reqsk_queue_alloc(request_sock_queue *queue, unsigned int nr_table_entries)
{
	if (nr_table_entries > (unsigned)sysctl_max_syn_backlog)
		nr_table_entries = (unsigned)sysctl_max_syn_backlog;
	if (nr_table_entries < 8)
		nr_table_entries = 8;
	// One more, rounded up to a power of two: 8 gives 16, 256 gives 512.
	// With a negative backlog limit nothing caps the request, and past
	// 2^31 no power of two fits in the table's size.
	if (nr_table_entries >= 1u << 31)
		return -ENOMEM;
	u32 n = 1;
	while (n < nr_table_entries + 1)
		n <<= 1;
	size_t lopt_size = table_size(n);
	listen_sock *lopt;
	if (lopt_size <= PAGE_BYTES)
		lopt = (listen_sock *)kzalloc(lopt_size, GFP_KERNEL);
	else {
		lopt = (listen_sock *)vmalloc(lopt_size);
		if (lopt)
			__builtin_memset(lopt, 0, lopt_size);
	}
	if (!lopt)
		return -ENOMEM;
	for (lopt->max_qlen_log = 3; (1u << lopt->max_qlen_log) < n; lopt->max_qlen_log++)
		;
	get_random_bytes(&lopt->hash_rnd, sizeof(lopt->hash_rnd));
	rwlock_init(&queue->syn_wait_lock);
	queue->rskq_accept_head = nullptr;
	lopt->nr_table_entries = n;
	write_lock_bh(&queue->syn_wait_lock);
	queue->listen_opt = lopt;
	write_unlock_bh(&queue->syn_wait_lock);
	return 0;
}

// The queue of a listener that never reached the listening hash: no
// /proc walk finds it.
void __reqsk_queue_destroy(request_sock_queue *queue) __no_lock_analysis
{
	listen_sock *lopt = queue->listen_opt;
	queue->listen_opt = nullptr;
	if (lopt)
		free_table(lopt);
}

void reqsk_queue_destroy(request_sock_queue *queue)
{
	write_lock_bh(&queue->syn_wait_lock);
	listen_sock *lopt = queue->listen_opt;
	queue->listen_opt = nullptr;
	write_unlock_bh(&queue->syn_wait_lock);
	if (!lopt)
		return;
	if (lopt->qlen != 0) {
		for (u32 i = 0; i < lopt->nr_table_entries; i++) {
			request_sock *req;
			while ((req = lopt->syn_table[i]) != nullptr) {
				lopt->syn_table[i] = req->dl_next;
				lopt->qlen--;
				reqsk_free(req);
			}
		}
	}
	if (lopt->qlen != 0)
		printk(KERN_WARNING "reqsk_queue_destroy: %d requests left\n", lopt->qlen);
	free_table(lopt);
}

} // extern "C"
