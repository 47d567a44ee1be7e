// Key garbage collection: some time after a key was revoked, expired or
// lost its type, the links to it are removed from every keyring, so its
// count can fall and the destruction worker frees it.
#include "vorix/jiffies.h"
#include "vorix/key.h"
#include "vorix/timer.h"
#include "vorix/workqueue.h"

#include "security/keys/internal.h"

#define TIME_MAX 0x7fffffffffffffffL

extern "C" {
int key_gc_delay = 5 * 60;
}

static void key_garbage_collector(work_item *work);
static DECLARE_WORK(key_gc_work, key_garbage_collector);
static void key_gc_timer_func(unsigned long data);
static timer_list key_gc_timer;
static bool key_gc_timer_ready;
static DEFINE_SPINLOCK(key_gc_timer_lock);
static long key_gc_next_run = TIME_MAX;
static key_serial_t key_gc_cursor;
static long key_gc_new_timer = TIME_MAX;
static bool key_gc_again;
static unsigned long key_gc_executing;

extern "C" void key_schedule_gc(long gc_at)
{
	long now = key_now();

	if (gc_at <= now) {
		schedule_work(&key_gc_work);
		return;
	}
	spin_lock(&key_gc_timer_lock);
	if (!key_gc_timer_ready) {
		setup_timer(&key_gc_timer, key_gc_timer_func, 0);
		key_gc_timer_ready = true;
	}
	if (gc_at < key_gc_next_run) {
		key_gc_next_run = gc_at;
		(void)mod_timer(&key_gc_timer, jiffies + (unsigned long)(gc_at - now) * HZ);
	}
	spin_unlock(&key_gc_timer_lock);
}

static void key_gc_timer_func(unsigned long data)
{
	key_gc_next_run = TIME_MAX;
	schedule_work(&key_gc_work);
}

static bool key_gc_keyring_needs_work(key *keyring, long limit)
{
	if (key_test_flag(keyring, KEY_FLAG_REVOKED))
		return false;
	bool dead = false;
	rcu_read_lock();
	keyring_list *klist = (keyring_list *)key_payload_rcu(keyring);
	if (klist) {
		for (int loop = klist->nkeys - 1; loop >= 0; loop--) {
			key *k = klist->keys[loop];
			long expiry = key_expiry_snapshot(k);
			if (key_test_flag(k, KEY_FLAG_DEAD) || (expiry > 0 && expiry <= limit)) {
				dead = true;
				break;
			}
		}
	}
	rcu_read_unlock();
	return dead;
}

static void key_garbage_collector(work_item *work)
{
	rb_tree_node *rb;
	key_serial_t cursor;
	key *k, *xkey;
	long new_timer, limit, now;

	now = key_now();
	limit = now > key_gc_delay ? now - key_gc_delay : key_gc_delay;

	if (__atomic_fetch_or(&key_gc_executing, 1UL, __ATOMIC_SEQ_CST) & 1) {
		key_schedule_gc(now + 1);
		return;
	}
	spin_lock(&key_serial_lock);
	if (!key_serial_root()->rb_node) {
		// No key is left to expire, so no later pass is due, nor a
		// rerun for a pass that left off before the tree emptied.
		spin_unlock(&key_serial_lock);
		key_gc_new_timer = TIME_MAX;
		key_gc_again = false;
		goto reached_the_end;
	}
	cursor = key_gc_cursor;
	if (cursor < 0)
		cursor = 0;
	if (cursor > 0) {
		new_timer = key_gc_new_timer;
	} else {
		new_timer = TIME_MAX;
		key_gc_again = false;
	}

	// The first key above the cursor, then on in serial order.
	rb = key_serial_root()->rb_node;
	k = nullptr;
	while (rb) {
		xkey = rb_entry(rb, key, serial_node);
		if (cursor < xkey->serial) {
			k = xkey;
			rb = rb->rb_left;
		} else {
			rb = rb->rb_right;
		}
	}
	for (; k; k = rb_entry_safe(rb_next(&k->serial_node), key, serial_node)) {
		long expiry = key_expiry_snapshot(k);
		if (expiry > limit && expiry < new_timer)
			new_timer = expiry;
		if (k->type == &key_type_keyring && atomic_read(&k->usage) > 0 && key_gc_keyring_needs_work(k, limit)) {
			key_gc_cursor = k->serial;
			key_get(k);
			spin_unlock(&key_serial_lock);
			keyring_gc(k, limit);
			key_put(k);
			key_gc_new_timer = new_timer;
			key_gc_again = true;
			__atomic_fetch_and(&key_gc_executing, ~1UL, __ATOMIC_SEQ_CST);
			schedule_work(&key_gc_work);
			return;
		}
	}
	spin_unlock(&key_serial_lock);
	key_gc_new_timer = new_timer;

reached_the_end:
	key_gc_cursor = 0;
	__atomic_fetch_and(&key_gc_executing, ~1UL, __ATOMIC_SEQ_CST);
	if (key_gc_again) {
		// A key may have died during the pass.
		key_schedule_gc(key_now() + 1);
	} else if (key_gc_new_timer < TIME_MAX) {
		key_schedule_gc(key_gc_new_timer + key_gc_delay);
	}
}
