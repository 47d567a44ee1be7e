// The event ring buffer: its mapping into the user's space, the lock-free
// writer that NMIs may nest into, and the records written into it.
#include "asm/processor.h"
#include "kernel/events/events.h"
#include "vorix/bug.h"
#include "vorix/capability.h"
#include "vorix/cpumask.h"
#include "vorix/cred.h"
#include "vorix/dcache.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/gfp.h"
#include "vorix/hardirq.h"
#include "vorix/init.h"
#include "vorix/mm.h"
#include "vorix/mm_types.h"
#include "vorix/pid.h"
#include "vorix/preempt.h"
#include "vorix/resource_abi.h"
#include "vorix/sched.h"
#include "vorix/signal_abi.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/vm_rlimit.h"

// --- counts and times as readers see them ----------------------------------

u64 perf_event_count_with_children(perf_event *event, u64 *enabled, u64 *running)
{
	// Each child still on child_list is added on top of the event's own count. The times also take
	// in the child totals kept on the event itself, so all three results cover the whole family.
	u64 total = perf_event_read(event);
	*enabled = perf_event_enabled_snapshot(event) + (u64)atomic64_read(&event->child_total_time_enabled);
	*running = perf_event_running_snapshot(event) + (u64)atomic64_read(&event->child_total_time_running);
	// child_mutex keeps child_list stable for the length of the walk.
	mutex_lock(&event->child_mutex);
	perf_event *child;
	list_for_each_entry(child, &event->child_list, child_entry) {
		total += perf_event_read(child);
		*enabled += perf_event_enabled_snapshot(child);
		*running += perf_event_running_snapshot(child);
	}
	mutex_unlock(&event->child_mutex);
	return total;
}

// Takes lock for this processor, spinning while another one holds it;
// false when this processor holds it already (an NMI inside the holder),
// which then goes on without taking it.
static bool perf_take_cpu_lock(atomic_t *lock, int cpu)
{
	// The lock word holds -1 when free and the holder's processor number otherwise. The caller
	// must not be able to migrate, so preemption or interrupts have to be off, and it must
	// remember the result: only the one that got true may store -1 again.
	for (;;) {
		int cur = atomic_cmpxchg(lock, -1, cpu);
		if (cur == -1)
			return true;
		if (cur == cpu)
			return false;
		cpu_relax();
	}
}

// An inherited child reports its parent's id, so a reader sees a single id for an event and its
// children.
static u64 primary_event_id(perf_event *event) { return event->parent ? event->parent->id : event->id; }

// Under the context's lock as the event goes on or off, and unlocked from
// reads, resets and mmap: a page a read left stale is rewritten at the next
// switch. Writers on two processors take turns, or their increments of the
// sequence count mix and leave it odd or even mid-update; interrupts stay
// off meanwhile, so only an NMI on the same processor nests, and writes on.
extern "C" void perf_event_update_userpage(perf_event *event)
{
	// RCU keeps the buffer allocated while the page is written, even if the last unmap clears the
	// event's pointer meanwhile.
	rcu_read_lock();
	perf_mmap_data *data = perf_event_data_rcu(event);
	if (data) {
		perf_event_mmap_page *userpg = data->user_page;
		unsigned long flags;
		local_irq_save(flags);
		bool owner = perf_take_cpu_lock(&data->user_lock, smp_processor_id());
		// The count is odd while the fields change and even once they agree, so a reader retries
		// on an odd or changed count. A nested NMI adds two and keeps the parity: 4 becomes 5, the
		// NMI makes it 6 and 7, and the outer writer ends on 8. The barriers keep the compiler
		// from moving field stores out of this window.
		++userpg->lock;
		barrier();
		bool active = perf_event_state_hint(event) == PERF_EVENT_STATE_ACTIVE;
		bool counter = active && !is_software_event(event) && event->hw.idx >= 0;
		// The index is shifted by one so that 0 can mean that no hardware counter is live and
		// offset alone is the count.
		userpg->index = counter ? (u32)event->hw.idx + 1 : 0;
		userpg->offset = atomic64_read(&event->count);
		// Taking off prev_count lets a reader add the raw counter value itself. With count 1000
		// and prev_count 300 the offset is 700, and a counter now at 350 gives 1050.
		if (counter)
			userpg->offset -= atomic64_read(&event->hw.prev_count);
		userpg->time_enabled =
			perf_event_enabled_snapshot(event) + (u64)atomic64_read(&event->child_total_time_enabled);
		userpg->time_running =
			perf_event_running_snapshot(event) + (u64)atomic64_read(&event->child_total_time_running);
		barrier();
		++userpg->lock;
		barrier();
		if (owner)
			atomic_set(&data->user_lock, -1);
		local_irq_restore(flags);
	}
	rcu_read_unlock();
}

// --- the mapping ------------------------------------------------------------

static void perf_mmap_data_free(perf_mmap_data *data)
{
	// Shared by nobody at this point: it runs from the RCU callback, after the readers that could
	// still hold the pointer have finished.
	free_pages((unsigned long)data->user_page, 0);
	for (int i = 0; i < data->nr_pages; i++)
		free_pages((unsigned long)data->data_pages[i], 0);
	kfree(data);
}

static void perf_mmap_data_free_rcu(rcu_head *head) { perf_mmap_data_free(container_of(head, perf_mmap_data, rcu_head)); }

// The data page pointers sit in the same allocation, behind the structure. Returns null if any
// page is missing, with everything obtained so far given back.
static perf_mmap_data *perf_mmap_data_alloc(int nr_pages)
{
	auto *data = (perf_mmap_data *)kzalloc(sizeof(perf_mmap_data) + (size_t)nr_pages * sizeof(void *), GFP_KERNEL);
	if (!data)
		return nullptr;
	data->user_page = (perf_event_mmap_page *)get_zeroed_page(GFP_KERNEL);
	if (!data->user_page)
		goto fail;
	for (int i = 0; i < nr_pages; i++) {
		data->data_pages[i] = (void *)get_zeroed_page(GFP_KERNEL);
		if (!data->data_pages[i]) {
			// nr_pages stays 0 from kzalloc until here, so the failure path frees just the pages
			// that exist: a failure at i = 3 frees pages 0 to 2, and a missing control page frees
			// no data pages.
			data->nr_pages = i;
			goto fail;
		}
	}
	data->nr_pages = nr_pages;
	// Both locks start at -1, the free value; the 0 left by kzalloc would read as held by
	// processor 0.
	atomic_set(&data->lock, -1);
	atomic_set(&data->user_lock, -1);
	return data;
fail:
	if (data->user_page)
		free_pages((unsigned long)data->user_page, 0);
	for (int i = 0; i < data->nr_pages; i++)
		free_pages((unsigned long)data->data_pages[i], 0);
	kfree(data);
	return nullptr;
}

// Page 0 of the mapping is the control page and page n is data page n - 1. A write fault on a data
// page gets SIGBUS, as does an offset past the end or a buffer that is already gone.
static int perf_mmap_fault(vm_area_struct *vma, vm_fault *vmf)
{
	auto *event = (perf_event *)vma->vm_file->private_data;
	int ret = VM_FAULT_SIGBUS;
	rcu_read_lock();
	perf_mmap_data *data = perf_event_data_rcu(event);
	void *addr = nullptr;
	if (data) {
		if (vmf->pgoff == 0)
			addr = data->user_page;
		else if (!(vmf->flags & FAULT_FLAG_WRITE) && vmf->pgoff - 1 < (unsigned long)data->nr_pages)
			addr = data->data_pages[vmf->pgoff - 1];
	}
	if (addr) {
		vmf->page = virt_to_page(addr);
		// The mapping needs its own reference, taken while RCU still keeps the buffer from being
		// freed.
		get_page(vmf->page);
		ret = 0;
	}
	rcu_read_unlock();
	return ret;
}

// Runs when an existing mapping is duplicated or split, so the count is already above zero and
// mmap_mutex is not needed.
static void perf_mmap_open(vm_area_struct *vma)
{
	auto *event = (perf_event *)vma->vm_file->private_data;
	atomic_inc(&event->mmap_count);
}

static void perf_mmap_close(vm_area_struct *vma)
{
	auto *event = (perf_event *)vma->vm_file->private_data;
	mutex_lock(&event->mmap_mutex);
	// Only the last unmap tears the buffer down. Doing so under mmap_mutex means perf_mmap sees
	// either a live count with its buffer or neither.
	if (atomic_dec_and_test(&event->mmap_count)) {
		perf_mmap_data *data = event->data;
		user_struct *user = current_user();
		// Undoes the charges made in perf_mmap: the control page plus the data pages for the user,
		// and for the address space just the nr_locked pages that went over the user's allowance.
		atomic64_sub(data->nr_pages + 1, &user->locked_vm);
		if (vma->vm_mm) {
			vma_op_mm_held(vma);
			vma->vm_mm->locked_vm -= (unsigned long)data->nr_locked;
		}
		WRITE_ONCE(event->data, nullptr);
		// Writers and faults find the buffer under RCU without the mutex, so the pages are freed
		// only after a grace period.
		call_rcu(&data->rcu_head, perf_mmap_data_free_rcu);
	}
	mutex_unlock(&event->mmap_mutex);
}

static const vm_operations_struct perf_mmap_vmops = {
	.open = perf_mmap_open,
	.close = perf_mmap_close,
	.fault = perf_mmap_fault,
	// No write notification: the pages are not page-cache pages, and the
	// reader's data_tail stores must go straight to the control page.
	.page_mkwrite = nullptr,
};

// Attaches a buffer to the event or joins the one it has. The mapping is one control page followed
// by the data pages, must be shared and must start at offset 0.
int perf_mmap(file *filp, vm_area_struct *vma)
{
	auto *event = (perf_event *)filp->private_data;
	if (!(vma->vm_flags & VM_SHARED))
		return -EINVAL;
	unsigned long vma_size = vma->vm_end - vma->vm_start;
	unsigned long pages = vma_size / PAGE_SIZE;
	if (vma_size % PAGE_SIZE || !perf_mmap_size_ok(pages) || vma->vm_pgoff != 0)
		return -EINVAL;
	// The first page is the control page. perf_output_copy masks page numbers with nr_pages - 1,
	// which works only for a power of two; zero data pages are turned away in perf_output_begin.
	int nr_pages = (int)(pages - 1);

	int ret = 0;
	mutex_lock(&event->mmap_mutex);
	// An event whose records are redirected to another event's buffer gets none of its own.
	if (event->output) {
		ret = -EINVAL;
		goto unlock;
	}
	// A further mapping shares the buffer but must have the same size. The count can be dropped
	// again on a mismatch without a teardown check, because it was nonzero before and
	// perf_mmap_close needs the mutex held here.
	if (atomic_inc_not_zero(&event->mmap_count)) {
		if (event->data->nr_pages != nr_pages) {
			atomic_dec(&event->mmap_count);
			ret = -EINVAL;
		}
		goto unlock;
	}
	{
		long user_extra = nr_pages + 1;
		// The sysctl is in KiB and is turned into pages, then scaled by the online processors:
		// with 4096-byte pages, 512 KiB is 128 pages for each.
		long user_lock_limit = (long)(sysctl_perf_event_mlock >> (PAGE_SHIFT - 10)) * (long)num_online_cpus();
		user_struct *user = current_user();
		long user_locked = atomic64_read(&user->locked_vm) + user_extra;
		// Pages beyond the user's allowance count against RLIMIT_MEMLOCK instead. With an
		// allowance of 512 pages, 503 held and 17 asked for, the sum is 520 and extra is 8.
		long extra = user_locked > user_lock_limit ? user_locked - user_lock_limit : 0;
		unsigned long lock_limit = vm_rlimit(RLIMIT_MEMLOCK) >> PAGE_SHIFT;
		vma_op_mm_held(vma);
		unsigned long locked = vma->vm_mm->locked_vm + (unsigned long)extra;
		// The request is refused only if it exceeds the limit, the paranoid setting is not
		// negative and the caller lacks CAP_IPC_LOCK.
		if (locked > lock_limit && sysctl_perf_event_paranoid >= 0 && !capable(CAP_IPC_LOCK)) {
			ret = -EPERM;
			goto unlock;
		}
		perf_mmap_data *data = perf_mmap_data_alloc(nr_pages);
		if (!data) {
			ret = -ENOMEM;
			goto unlock;
		}
		// These fields are filled in before the pointer is stored, since a writer may pick the
		// buffer up as soon as it is there.
		data->watermark = perf_buffer_watermark(&event->attr, (long)nr_pages * PAGE_SIZE);
		data->writable = (vma->vm_flags & VM_WRITE) ? 1 : 0;
		data->nr_locked = (int)extra;
		WRITE_ONCE(event->data, data);
		atomic_set(&event->mmap_count, 1);
		atomic64_add(user_extra, &user->locked_vm);
		vma->vm_mm->locked_vm += (unsigned long)extra;
	}
unlock:
	mutex_unlock(&event->mmap_mutex);
	// Reached with ret 0 both for a new buffer and for a joined one. Updating the control page now
	// gives the reader current values without waiting for the next switch.
	if (!ret) {
		vma->vm_flags |= VM_RESERVED;
		vma->vm_ops = &perf_mmap_vmops;
		perf_event_update_userpage(event);
	}
	return ret;
}

// Only reached when the last file reference goes: no mapping is left.
void perf_mmap_data_release(perf_event *event)
{
	perf_mmap_data *&slot = perf_event_data_unshared(event);
	perf_mmap_data *data = slot;
	if (!data)
		return;
	WRITE_ONCE(slot, nullptr);
	call_rcu(&data->rcu_head, perf_mmap_data_free_rcu);
}

// --- the writer -------------------------------------------------------------

static void perf_output_wakeup(perf_output_handle *handle)
{
	atomic_set(&handle->data->poll, POLL_IN);
	// Waking sleepers takes locks that the code under an NMI may be holding, so there the wakeup
	// is only marked and queued. pending_wakeup is set first so that the queued work finds it.
	if (handle->nmi) {
		handle->event->pending_wakeup = 1;
		perf_pending_queue(&handle->event->pending, perf_pending_event);
	} else {
		perf_event_wakeup(handle->event);
	}
}

static void perf_output_lock(perf_output_handle *handle)
{
	// Preemption must already be off. The result is kept in the handle because a writer nested in
	// the holder must leave both publishing and release to that holder.
	handle->locked = perf_take_cpu_lock(&handle->data->lock, smp_processor_id());
}

static void perf_output_unlock(perf_output_handle *handle)
{
	perf_mmap_data *data = handle->data;
	// The lock is taken before space is reserved, so only the holder and NMIs nested in it can
	// have records under way. By the time the holder gets here those NMIs are done, and everything
	// up to head is complete. A nested writer just leaves its head in done_head.
	atomic64_set(&data->done_head, atomic64_read(&data->head));
	if (!handle->locked)
		goto out;
	for (;;) {
		// Taking the value and zeroing it in one step means a nonzero done_head later on can only
		// come from another writer.
		long head = xchg(&data->done_head.counter, 0L);
		if (head) {
			// The record bytes must be visible before data_head tells the reader that they are
			// there.
			smp_wmb();
			data->user_page->data_head = (u64)head;
		}
		int cpu = atomic_xchg(&data->lock, -1);
		PERF_WARN_ONCE(cpu != smp_processor_id());
		// An NMI between the exchange above and the release saw the lock held and left its head
		// unpublished. If done_head is set again, the lock is retaken and the loop publishes it;
		// otherwise that record would wait for the next writer.
		if (!atomic64_read(&data->done_head))
			break;
		cpu = smp_processor_id();
		while (atomic_cmpxchg(&data->lock, -1, cpu) != -1)
			cpu_relax();
	}
	// The exchange lets one writer consume the request, so a single wakeup goes out however many
	// writers asked for it.
	if (atomic_xchg(&data->wakeup, 0))
		perf_output_wakeup(handle);
out:
	// Pairs with the preempt_disable in perf_output_begin, for nested writers and failed
	// reservations too.
	preempt_enable();
}

static void perf_output_copy(perf_output_handle *handle, const void *buf, unsigned int len)
{
	perf_mmap_data *data = handle->data;
	// Offsets only grow; the wrap happens when the page number is masked. With four 4096-byte
	// pages, offset 20470 and 20 bytes to copy, 10 bytes go to the end of page 0 (4 & 3) at 4086
	// and the other 10 to the start of page 1.
	u64 offset = handle->offset;
	u64 mask = (u64)data->nr_pages - 1;
	const char *src = (const char *)buf;
	while (len) {
		u64 page_offset = offset & (PAGE_SIZE - 1);
		u64 nr = (offset >> PAGE_SHIFT) & mask;
		unsigned int size = (unsigned int)(PAGE_SIZE - page_offset);
		if (size > len)
			size = len;
		memcpy((char *)data->data_pages[nr] + page_offset, src, size);
		len -= size;
		src += size;
		offset += size;
	}
	// The next piece of the record continues here, so the pieces have to add up to the size that
	// was reserved.
	handle->offset = offset;
}

template <typename T> static void perf_output_put(perf_output_handle *handle, const T &v) { perf_output_copy(handle, &v, sizeof(v)); }

// Reserves size bytes. On 0 it returns with RCU read-locked and preemption off, and the caller
// must finish with perf_output_end; on an error everything is already undone and the handle must
// not be used.
int perf_output_begin(perf_output_handle *handle, perf_event *event, unsigned int size, int nmi, int sample)
{
	rcu_read_lock();
	// An inherited child writes into its parent's buffer, and a redirected event into that of its
	// output event. The handle keeps the event finally chosen, so wakeups and their settings come
	// from the buffer's owner.
	if (event->parent)
		event = event->parent;
	perf_event *output = perf_event_output_snapshot(event);
	if (output)
		event = output;

	perf_mmap_data *data = perf_event_data_rcu(event);
	if (!data) {
		rcu_read_unlock();
		return -ENOSPC;
	}
	handle->data = data;
	handle->event = event;
	handle->nmi = nmi;
	handle->sample = sample;

	if (!data->nr_pages) {
		atomic64_inc(&data->lost);
		rcu_read_unlock();
		return -ENOSPC;
	}

	// Earlier losses are reported ahead of this record, in 24 more bytes: an 8-byte header, the id
	// and the number lost.
	long have_lost = atomic64_read(&data->lost);
	if (have_lost)
		size += 24;

	preempt_disable();
	perf_output_lock(handle);
	u64 size_bytes = (u64)data->nr_pages << PAGE_SHIFT;
	u64 offset, head, tail;
	for (;;) {
		// The tail is read before the head, and the barrier keeps that order. The reader stores
		// data_tail itself, so it is fetched once and the same value serves both the space check
		// and the watermark.
		tail = READ_ONCE(data->user_page->data_tail);
		smp_rmb();
		offset = (u64)atomic64_read(&data->head);
		head = offset + size;
		if (!perf_output_fits(data->writable, size_bytes, tail, offset, head))
			goto fail;
		// A nested NMI may have moved head since it was read. The exchange then fails and the
		// space is worked out afresh from the new head and tail.
		if ((u64)cmpxchg(&data->head.counter, (long)offset, (long)head) == offset)
			break;
	}
	handle->offset = offset;
	handle->head = head;
	// The wakeup is only noted here; perf_output_unlock sends it once the data is published. With
	// a watermark of 8192, the first reservation that leaves more than 8192 unread bytes asks for
	// it.
	if (head - tail > (u64)data->watermark)
		atomic_set(&data->wakeup, 1);

	if (have_lost) {
		perf_event_header hdr = {.type = PERF_RECORD_LOST, .misc = 0, .size = 24};
		// The exchange takes the whole count, including losses added since the check above, and
		// starts again from zero.
		u64 body[2] = {event->id, (u64)xchg(&data->lost.counter, 0L)};
		perf_output_put(handle, hdr);
		perf_output_put(handle, body);
	}
	return 0;

fail:
	// The loss goes into the next LOST record that finds room. The unlock is still needed: it
	// releases the lock, restores preemption and publishes any head a nested writer left.
	atomic64_inc(&data->lost);
	perf_output_unlock(handle);
	rcu_read_unlock();
	return -ENOSPC;
}

void perf_output_end(perf_output_handle *handle)
{
	perf_event *event = handle->event;
	perf_mmap_data *data = handle->data;
	u32 wakeup_events = event->attr.wakeup_events;
	// Only samples count towards wakeup_events, and not if the event asked for wakeups by
	// watermark.
	if (handle->sample && wakeup_events && !perf_attr_flag(&event->attr, PERF_ATTR_WATERMARK)) {
		int events = atomic_inc_return(&data->events);
		if (events >= (int)wakeup_events) {
			// Subtracting instead of storing zero keeps counts added by other writers in the
			// meantime.
			atomic_sub((int)wakeup_events, &data->events);
			atomic_set(&data->wakeup, 1);
		}
	}
	perf_output_unlock(handle);
	rcu_read_unlock();
}

// --- samples ---------------------------------------------------------------

static u32 perf_event_pid(perf_event *event, task_struct *p)
{
	// The ids are those seen from the namespace of the original event, which is why the same task
	// can get different numbers in different events' records.
	if (event->parent)
		event = event->parent;
	return (u32)task_tgid_nr_ns(p, event->ns);
}

static u32 perf_event_tid(perf_event *event, task_struct *p)
{
	if (event->parent)
		event = event->parent;
	return (u32)__task_pid_nr_ns(p, PIDTYPE_PID, event->ns);
}

static unsigned int read_format_size(perf_event *event)
{
	// Must match what perf_output_read writes, since the record size is fixed before the values
	// are copied.
	return (unsigned int)perf_read_size(event->attr.read_format, perf_event_nr_siblings_snapshot(event->group_leader));
}

static void perf_output_read_one(perf_output_handle *handle, perf_event *event)
{
	u64 fmt = event->attr.read_format;
	// Four words is the largest case: the count, two times and the id, in that fixed order.
	u64 values[4];
	int n = 0;
	values[n++] = (u64)atomic64_read(&event->count);
	if (fmt & PERF_FORMAT_TOTAL_TIME_ENABLED)
		values[n++] = perf_event_enabled_snapshot(event) + (u64)atomic64_read(&event->child_total_time_enabled);
	if (fmt & PERF_FORMAT_TOTAL_TIME_RUNNING)
		values[n++] = perf_event_running_snapshot(event) + (u64)atomic64_read(&event->child_total_time_running);
	if (fmt & PERF_FORMAT_ID)
		values[n++] = primary_event_id(event);
	perf_output_copy(handle, values, (unsigned int)(n * sizeof(u64)));
}

// Writes the number of members, the leader's times, then a count and optional id for each member.
// A leader with two siblings, both times and ids takes 1 + 2 + 3 * 2 = 9 words, or 72 bytes.
static void perf_output_read_group(perf_output_handle *handle, perf_event *event)
{
	perf_event *leader = event->group_leader;
	u64 fmt = event->attr.read_format;
	u64 v = (u64)perf_event_nr_siblings_snapshot(leader) + 1;
	perf_output_put(handle, v);
	if (fmt & PERF_FORMAT_TOTAL_TIME_ENABLED)
		perf_output_put(handle, perf_event_enabled_snapshot(leader));
	if (fmt & PERF_FORMAT_TOTAL_TIME_RUNNING)
		perf_output_put(handle, perf_event_running_snapshot(leader));
	// Other members are refreshed through their pmu before their counts are taken; the sampled
	// event itself is not read again, here or in the loop below.
	if (leader != event)
		leader->pmu->read(leader);
	v = (u64)atomic64_read(&leader->count);
	perf_output_put(handle, v);
	if (fmt & PERF_FORMAT_ID)
		perf_output_put(handle, primary_event_id(leader));
	perf_event *sub;
	list_for_each_entry(sub, &leader->sibling_list, group_entry) {
		if (sub != event)
			sub->pmu->read(sub);
		v = (u64)atomic64_read(&sub->count);
		perf_output_put(handle, v);
		if (fmt & PERF_FORMAT_ID)
			perf_output_put(handle, primary_event_id(sub));
	}
}

static void perf_output_read(perf_output_handle *handle, perf_event *event)
{
	if (event->attr.read_format & PERF_FORMAT_GROUP)
		perf_output_read_group(handle, event);
	else
		perf_output_read_one(handle, event);
}

// Weak defaults that an architecture can replace. Without a callchain the sample carries an entry
// count of 0.
extern "C" __weak u64 *perf_callchain(regs_frame *) { return nullptr; }
extern "C" __weak unsigned int perf_misc_flags(regs_frame *regs)
{
	return user_mode(regs) ? PERF_RECORD_MISC_USER : PERF_RECORD_MISC_KERNEL;
}

// Works out the header and the exact size that perf_output_sample will write; a change to a field
// in one needs the same change in the other.
void perf_prepare_sample(perf_event_header *header, perf_sample_data *data, perf_event *event, regs_frame *regs)
{
	u64 type = event->attr.sample_type;
	header->type = PERF_RECORD_SAMPLE;
	header->misc = 0;
	header->size = sizeof(perf_event_header);
	if (regs)
		header->misc = (u16)perf_misc_flags(regs);

	static const u64 plain_u64 = PERF_SAMPLE_IP | PERF_SAMPLE_TID | PERF_SAMPLE_TIME | PERF_SAMPLE_ADDR |
				     PERF_SAMPLE_ID | PERF_SAMPLE_STREAM_ID | PERF_SAMPLE_CPU | PERF_SAMPLE_PERIOD;
	// Each of these flags adds one 8-byte word, the pid/tid and cpu pairs included. IP, TID and
	// CPU make 8 + 3 * 8 = 32 bytes with the header.
	header->size = (u16)(header->size + 8 * __builtin_popcountll(type & plain_u64));
	if (type & PERF_SAMPLE_READ)
		header->size = (u16)(header->size + read_format_size(event));
	data->callchain = nullptr;
	if (type & PERF_SAMPLE_CALLCHAIN) {
		// The chain is kept in data so that the size and the later copy use the same one. Its
		// first word is the number of entries that follow.
		data->callchain = perf_callchain(regs);
		header->size = (u16)(header->size + 8 * (1 + (data->callchain ? data->callchain[0] : 0)));
	}
	if (type & PERF_SAMPLE_RAW) {
		u32 raw_size = data->raw ? data->raw_size : 4;
		u32 total = (u32)sizeof(u32) + raw_size;
		// The 4-byte length and the raw bytes are rounded up together to whole words: 10 raw bytes
		// give 14, then 16.
		total = (total + 7) & ~7U;
		header->size = (u16)(header->size + total);
	}
}

void perf_output_sample(perf_output_handle *handle, perf_event_header *header, perf_sample_data *data,
			perf_event *event, regs_frame *regs)
{
	// The order of the fields is the record's format: nothing in the record says where a field
	// starts, so the reader derives it from sample_type.
	u64 type = event->attr.sample_type;
	perf_output_put(handle, *header);
	if (type & PERF_SAMPLE_IP)
		perf_output_put(handle, (u64)(regs ? regs->ip : 0));
	if (type & PERF_SAMPLE_TID) {
		u32 t[2] = {perf_event_pid(event, current), perf_event_tid(event, current)};
		perf_output_put(handle, t);
	}
	if (type & PERF_SAMPLE_TIME)
		perf_output_put(handle, perf_clock());
	if (type & PERF_SAMPLE_ADDR)
		perf_output_put(handle, data->addr);
	if (type & PERF_SAMPLE_ID)
		perf_output_put(handle, primary_event_id(event));
	if (type & PERF_SAMPLE_STREAM_ID)
		perf_output_put(handle, event->id);
	if (type & PERF_SAMPLE_CPU) {
		u32 c[2] = {(u32)smp_processor_id(), 0};
		perf_output_put(handle, c);
	}
	if (type & PERF_SAMPLE_PERIOD)
		perf_output_put(handle, data->period);
	if (type & PERF_SAMPLE_READ)
		perf_output_read(handle, event);
	if (type & PERF_SAMPLE_CALLCHAIN) {
		if (data->callchain) {
			perf_output_copy(handle, data->callchain, (unsigned int)(8 * (1 + data->callchain[0])));
		} else {
			u64 nr = 0;
			perf_output_put(handle, nr);
		}
	}
	if (type & PERF_SAMPLE_RAW) {
		// Repeats the sum from perf_prepare_sample. Without raw data a length of 4 and a zero word
		// stand in, 8 bytes in all and no padding.
		u32 raw_size = data->raw ? data->raw_size : 4;
		u32 total = (u32)sizeof(u32) + raw_size;
		u32 padded = (total + 7) & ~7U;
		perf_output_put(handle, raw_size);
		if (data->raw) {
			perf_output_copy(handle, data->raw, raw_size);
		} else {
			u32 zero = 0;
			perf_output_put(handle, zero);
		}
		u64 pad = 0;
		if (padded > total)
			perf_output_copy(handle, &pad, padded - total);
	}
}

void perf_event_output(perf_event *event, int nmi, perf_sample_data *data, regs_frame *regs)
{
	perf_event_header header;
	// The size has to be final before space is reserved. If the reservation fails, the sample is
	// dropped.
	perf_prepare_sample(&header, data, event, regs);
	perf_output_handle handle;
	if (perf_output_begin(&handle, event, header.size, nmi, 1))
		return;
	perf_output_sample(&handle, &header, data, event, regs);
	perf_output_end(&handle);
}

// --- side-band records ------------------------------------------------------

void perf_log_throttle(perf_event *event, int enable)
{
	struct {
		perf_event_header header;
		u64 time, id, stream_id;
	} rec = {
		.header = {.type = (u32)(enable ? PERF_RECORD_UNTHROTTLE : PERF_RECORD_THROTTLE), .misc = 0,
			   .size = 32},
		.time = perf_clock(),
		.id = primary_event_id(event),
		.stream_id = event->id,
	};
	perf_output_handle handle;
	// The nmi argument is fixed at 1, so any wakeup is queued instead of being done on the spot,
	// whatever the context.
	if (perf_output_begin(&handle, event, sizeof(rec), 1, 0))
		return;
	perf_output_put(&handle, rec);
	perf_output_end(&handle);
}

void perf_event_read_event(perf_event *event, task_struct *task)
{
	// The fixed part is 16 bytes, and header.size also covers the values perf_output_read appends
	// after it.
	struct {
		perf_event_header header;
		u32 pid, tid;
	} rec = {
		.header = {.type = PERF_RECORD_READ, .misc = 0,
			   .size = (u16)(sizeof(perf_event_header) + 8 + read_format_size(event))},
		.pid = perf_event_pid(event, task),
		.tid = perf_event_tid(event, task),
	};
	perf_output_handle handle;
	if (perf_output_begin(&handle, event, rec.header.size, 0, 0))
		return;
	perf_output_put(&handle, rec);
	perf_output_read(&handle, event);
	perf_output_end(&handle);
}

static bool perf_event_task_match(perf_event *event)
{
	// Events below the inactive state get no records, and one bound to a processor gets them only
	// while running there; a cpu of -1 means any processor.
	if (perf_event_state_hint(event) < PERF_EVENT_STATE_INACTIVE || !(event->cpu == -1 || event->cpu == smp_processor_id()))
		return false;
	return perf_attr_flag(&event->attr, PERF_ATTR_MMAP | PERF_ATTR_COMM | PERF_ATTR_TASK);
}

static void perf_event_task_ctx(perf_event_context *ctx, task_struct *task, int new_task)
{
	perf_event *event;
	list_for_each_entry(event, &ctx->event_list, event_entry) {
		if (!perf_event_task_match(event))
			continue;
		// Built afresh for each event, because the ids depend on that event's namespace.
		struct {
			perf_event_header header;
			u32 pid, ppid, tid, ptid;
			u64 time;
		} rec = {
			.header = {.type = (u32)(new_task ? PERF_RECORD_FORK : PERF_RECORD_EXIT), .misc = 0,
				   .size = 32},
			.pid = perf_event_pid(event, task),
			.ppid = perf_event_pid(event, current),
			.tid = perf_event_tid(event, task),
			.ptid = perf_event_tid(event, current),
			.time = perf_clock(),
		};
		perf_output_handle handle;
		// One full or unmapped buffer must not keep the remaining events from getting their
		// record.
		if (perf_output_begin(&handle, event, sizeof(rec), 0, 0))
			continue;
		perf_output_put(&handle, rec);
		perf_output_end(&handle);
	}
}

// Fork and exit records to this CPU's events and the given context's.
void perf_event_task_output(perf_event_context *task_ctx, task_struct *task, int new_task)
{
	// A cheap way out when no event anywhere wants such records, before any list is walked.
	if (!atomic_read(&nr_comm_events) && !atomic_read(&nr_mmap_events) && !atomic_read(&nr_task_events))
		return;
	if (system_state != SYSTEM_RUNNING)
		return;
	rcu_read_lock();
	// Preemption stays off so that this processor's context and the smp_processor_id checks in the
	// match refer to the same processor; RCU covers the walk of the event lists.
	preempt_disable();
	perf_cpu_context *cpuctx = this_cpu_context();
	perf_event_task_ctx(&cpuctx->ctx, task, new_task);
	// A caller may pass the context to use; with null, the current task's own is taken.
	if (!task_ctx)
		task_ctx = READ_ONCE(current->perf_event_ctxp);
	if (task_ctx)
		perf_event_task_ctx(task_ctx, task, new_task);
	preempt_enable();
	rcu_read_unlock();
}

static bool perf_event_comm_match(perf_event *event)
{
	if (perf_event_state_hint(event) < PERF_EVENT_STATE_INACTIVE || !(event->cpu == -1 || event->cpu == smp_processor_id()))
		return false;
	return perf_attr_flag(&event->attr, PERF_ATTR_COMM);
}

static void perf_event_comm_ctx(perf_event_context *ctx, task_struct *task)
{
	perf_event *event;
	list_for_each_entry(event, &ctx->event_list, event_entry) {
		if (!perf_event_comm_match(event))
			continue;
		struct {
			perf_event_header header;
			u32 pid, tid;
			char comm[16];
		} rec = {
			.header = {.type = PERF_RECORD_COMM, .misc = 0, .size = 0},
			.pid = perf_event_pid(event, task),
			.tid = perf_event_tid(event, task),
			.comm = {},
		};
		// Copies at most 15 bytes into a zeroed array, so the name is terminated and its padding
		// is zero.
		memcpy(rec.comm, task->comm, sizeof(rec.comm) - 1);
		// The name takes what it needs with its NUL, in whole words.
		u32 name_size = ((u32)strlen(rec.comm) + sizeof(u64)) & ~(u32)(sizeof(u64) - 1);
		// The unused end of comm is left out. "bash" takes (4 + 8) & ~7 = 8 bytes, for a record of
		// 32 - 16 + 8 = 24; a name of 8 letters takes 16, so that its NUL fits.
		rec.header.size = (u16)(sizeof(rec) - sizeof(rec.comm) + name_size);
		perf_output_handle handle;
		if (perf_output_begin(&handle, event, rec.header.size, 0, 0))
			continue;
		perf_output_copy(&handle, &rec, rec.header.size);
		perf_output_end(&handle);
	}
}

static bool perf_event_mmap_match(perf_event *event)
{
	if (perf_event_state_hint(event) < PERF_EVENT_STATE_INACTIVE || !(event->cpu == -1 || event->cpu == smp_processor_id()))
		return false;
	return perf_attr_flag(&event->attr, PERF_ATTR_MMAP);
}

static void perf_event_mmap_ctx(perf_event_context *ctx, vm_area_struct *vma, const char *name, u32 name_size)
{
	perf_event *event;
	list_for_each_entry(event, &ctx->event_list, event_entry) {
		if (!perf_event_mmap_match(event))
			continue;
		struct {
			perf_event_header header;
			u32 pid, tid;
			u64 start, len, pgoff;
		} rec = {
			.header = {.type = PERF_RECORD_MMAP, .misc = 0, .size = (u16)(40 + name_size)},
			.pid = perf_event_pid(event, current),
			.tid = perf_event_tid(event, current),
			.start = vma->vm_start,
			.len = vma->vm_end - vma->vm_start,
			.pgoff = (u64)vma->vm_pgoff << PAGE_SHIFT,
		};
		perf_output_handle handle;
		if (perf_output_begin(&handle, event, rec.header.size, 0, 0))
			continue;
		perf_output_put(&handle, rec);
		perf_output_copy(&handle, name, name_size);
		perf_output_end(&handle);
	}
}

// The record of a new executable mapping, named by its file's path, the
// architecture's name of a special area, or "//anon".
extern "C" void __perf_event_mmap(vm_area_struct *vma)
{
	if (!atomic_read(&nr_mmap_events) || system_state != SYSTEM_RUNNING)
		return;
	// Names are NUL-terminated and zero padded to a multiple of 8.
	char small[24] = {};
	char *buf = nullptr;
	char *name = small;
	file *f = vma->vm_file;
	if (f) {
		// Allocated before the RCU section because GFP_KERNEL may sleep. The 8 bytes beyond
		// PATH_MAX leave room to pad the longest path to a whole word.
		buf = (char *)kzalloc(PATH_MAX + sizeof(u64), GFP_KERNEL);
		if (!buf) {
			strcpy(small, "//enomem");
		} else {
			char *p = d_path(&f->f_path, buf, PATH_MAX);
			if (IS_ERR(p)) {
				strcpy(small, "//toolong");
			} else {
				size_t n = strlen(p) + 1;
				// d_path builds the path at the end of the buffer, so it is moved to the front,
				// possibly over itself. The rest is then cleared, or leftover path bytes would end
				// up in the padding.
				memmove(buf, p, n);
				memset(buf + n, 0, PATH_MAX + sizeof(u64) - n);
				name = buf;
			}
		}
	} else if (const char *special = arch_vma_name(vma)) {
		// Even a name cut at 16 characters stays terminated, as the array is zeroed and has 24
		// bytes, just what the padded size then comes to.
		strncpy(small, special, 16);
	} else if (!vma->vm_mm) {
		strcpy(small, "[vdso]");
	} else {
		strcpy(small, "//anon");
	}
	// Adding 8 before rounding down always leaves room for the NUL: "//anon" gives 14, then 8.
	u32 size = ((u32)strlen(name) + sizeof(u64)) & ~(u32)(sizeof(u64) - 1);
	rcu_read_lock();
	preempt_disable();
	perf_event_mmap_ctx(&this_cpu_context()->ctx, vma, name, size);
	perf_event_context *ctx = READ_ONCE(current->perf_event_ctxp);
	if (ctx)
		perf_event_mmap_ctx(ctx, vma, name, size);
	preempt_enable();
	rcu_read_unlock();
	kfree(buf);
}

extern "C" void perf_event_mmap(vm_area_struct *vma)
{
	if (vma->vm_flags & VM_EXEC)
		__perf_event_mmap(vma);
}

// The name record, after the task's enable-on-exec events were enabled.
extern "C" void perf_event_comm(task_struct *task)
{
	perf_event_context *ctx = READ_ONCE(task->perf_event_ctxp);
	// Pinned, so that a switch does not hand it to a sibling clone
	// while its events are enabled.
	if (ctx && task == current && (ctx = perf_pin_task_context(task))) {
		// Holds the group list steady while its events are enabled one by one.
		mutex_lock(&ctx->mutex);
		perf_event *first = perf_group_walk_first(ctx);
		for (perf_event *event = first; event; event = perf_group_walk_next(ctx, first, event)) {
			if (!perf_attr_flag(&event->attr, PERF_ATTR_ENABLE_ON_EXEC))
				continue;
			// Cleared before enabling, so the request works once and a later exec does not enable
			// the event again.
			event->attr.flags &= ~PERF_ATTR_ENABLE_ON_EXEC;
			perf_event_enable(event);
		}
		mutex_unlock(&ctx->mutex);
		perf_unpin_context(ctx);
	}
	if (!atomic_read(&nr_comm_events) || system_state != SYSTEM_RUNNING)
		return;
	rcu_read_lock();
	preempt_disable();
	perf_event_comm_ctx(&this_cpu_context()->ctx, task);
	// Read again, since the pointer above may have become null when pinning failed and its pin has
	// been dropped by now.
	ctx = READ_ONCE(current->perf_event_ctxp);
	if (ctx)
		perf_event_comm_ctx(ctx, task);
	preempt_enable();
	rcu_read_unlock();
}
