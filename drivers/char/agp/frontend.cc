// /dev/agpgart: one process acquires the bridge as its controller,
// allocates and binds memory blocks and maps the aperture; it may let
// other processes (clients) map chosen ranges of it.
#include "drivers/char/agp/agp.h"
#include "vorix/agpgart_abi.h"
#include "vorix/bitops.h"
#include "vorix/capability.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/miscdevice.h"
#include "vorix/mm.h"
#include "vorix/mutex.h"
#include "vorix/pci.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/smp_lock.h"
#include "vorix/uaccess.h"

// These are bit numbers for set_bit and test_bit on access_flags, not masks. The IS_CLIENT and
// IS_CONTROLLER bits tell the role of a file, while IS_VALID tells whether that role may map the
// aperture now.
#define AGP_FF_ALLOW_CLIENT 0
#define AGP_FF_ALLOW_CONTROLLER 1
#define AGP_FF_IS_CLIENT 2
#define AGP_FF_IS_CONTROLLER 3
#define AGP_FF_IS_VALID 4

// A range of the aperture, counted in 4 KB pages, that a client may map, with the exact protection
// its mapping must have.
struct agp_segment_rec {
	long pg_start;
	size_t npages;
	pgprot_t prot;
};

struct agp_client_rec {
	agp_client_rec *next, *prev;
	pid_t pid;
	int nsegs;
	agp_segment_rec *segments;
};

// A process that has acquired the bridge, with its blocks and clients. The record outlives a
// release request and is found again by pid on the next acquire; closing the controller's file
// frees it.
struct agp_controller_rec {
	agp_controller_rec *next, *prev;
	pid_t pid;
	int client_count;
	agp_mem_block *pool;
	agp_client_rec *clients;
};

// One per open file, kept in private_data and on file_priv_list. The pid is the thread group's, so
// all threads of a process count as one owner.
struct agp_file_state {
	agp_file_state *next, *prev;
	pid_t owner_pid;
	unsigned long access_flags;
};

// State shared by all open files, guarded by agp_mutex. current_controller is null or one of the
// records on controllers; the helpers below expect their caller to hold the mutex.
static struct {
	mutex agp_mutex;
	agp_controller_rec *current_controller;
	agp_controller_rec *controllers;
	agp_file_state *file_priv_list;
} agp_fe;

// Adds at the head, so list_find meets the newest record first. The item must not already be on a
// list, as its links are overwritten.
template <typename T> static void list_push(T **head, T *item)
{
	item->prev = nullptr;
	item->next = *head;
	if (*head)
		(*head)->prev = item;
	*head = item;
}
template <typename T> static void list_unlink(T **head, T *item)
{
	// An item without a predecessor is taken to be the head, so it must really be on the list
	// passed in.
	if (item->prev)
		item->prev->next = item->next;
	else
		*head = item->next;
	if (item->next)
		item->next->prev = item->prev;
	// The links are cleared, so a loop that unlinks the current item must stop or have saved next
	// beforehand.
	item->next = item->prev = nullptr;
}

// Every record list is searched by one field; the first match wins.
template <typename T, typename K> static T *list_find(T *head, K T::*field, K key)
{
	// The field is a pointer to member, which lets one loop search files, clients and controllers
	// by pid and memory blocks by key. An empty list gives null.
	for (T *p = head; p; p = p->next)
		if (p->*field == key)
			return p;
	return nullptr;
}

static agp_file_state *agp_find_private(pid_t pid)
{
	return list_find(agp_fe.file_priv_list, &agp_file_state::owner_pid, pid);
}

// Looks only at the current controller's clients; those of a controller that has released the
// bridge are not found.
static agp_client_rec *agp_find_client_by_pid(pid_t pid)
{
	if (!agp_fe.current_controller)
		return nullptr;
	return list_find(agp_fe.current_controller->clients, &agp_client_rec::pid, pid);
}

static agp_controller_rec *agp_find_controller_by_pid(pid_t pid)
{
	return list_find(agp_fe.controllers, &agp_controller_rec::pid, pid);
}

// Because only the current controller's pool is searched, a key belonging to another controller's
// block is treated as unknown.
static agp_mem_block *agp_find_mem_by_key(int key)
{
	if (!agp_fe.current_controller)
		return nullptr;
	return list_find(agp_fe.current_controller->pool, &agp_mem_block::key, key);
}

// Sets or clears both bits together. A client may be registered before it opens the device; no
// file is found then, and agp_open sets the bits later.
static void mark_client(pid_t pid, bool on)
{
	agp_file_state *priv = agp_find_private(pid);
	if (!priv)
		return;
	if (on) {
		set_bit(AGP_FF_IS_VALID, &priv->access_flags);
		set_bit(AGP_FF_IS_CLIENT, &priv->access_flags);
	} else {
		clear_bit(AGP_FF_IS_VALID, &priv->access_flags);
		clear_bit(AGP_FF_IS_CLIENT, &priv->access_flags);
	}
}

static void agp_remove_seg_from_client(agp_client_rec *client)
{
	kfree(client->segments);
	client->segments = nullptr;
	// The count must fall with the pointer, since agp_mmap walks nsegs entries.
	client->nsegs = 0;
}

// Needs a current controller, which controller_gate ensures for the reserve request. The new
// client has no segments and so can map nothing yet.
static agp_client_rec *agp_create_client(pid_t pid)
{
	auto *client = (agp_client_rec *)kzalloc(sizeof(agp_client_rec), GFP_KERNEL);
	if (!client)
		return nullptr;
	client->pid = pid;
	list_push(&agp_fe.current_controller->clients, client);
	agp_fe.current_controller->client_count++;
	return client;
}

// Searches every controller, not just the current one, because a closing client may belong to one
// that has released the bridge.
static int agp_remove_client(pid_t pid)
{
	for (agp_controller_rec *ctrl = agp_fe.controllers; ctrl; ctrl = ctrl->next) {
		for (agp_client_rec *c = ctrl->clients; c; c = c->next) {
			if (c->pid != pid)
				continue;
			list_unlink(&ctrl->clients, c);
			ctrl->client_count--;
			agp_remove_seg_from_client(c);
			kfree(c);
			// Leaving at once matters: c is freed, and the loop would read its next pointer.
			return 0;
		}
	}
	return -EINVAL;
}

// Blocks of the current controller's pool.
static agp_mem_block *agp_allocate_memory_wrap(size_t npages, u32 type)
{
	// The block joins the pool only on success. The pool is what lets later requests find it by
	// key and what agp_free_controller empties.
	agp_mem_block *memory = agp_allocate_memory(agp_bridge, npages, type);
	if (memory)
		list_push(&agp_fe.current_controller->pool, memory);
	return memory;
}

static void agp_free_memory_wrap(agp_mem_block *memory)
{
	list_unlink(&agp_fe.current_controller->pool, memory);
	agp_free_memory(memory);
}

// Gives up the bridge but keeps the controller's record, blocks and clients. Only the valid bits
// are cleared, so neither the controller nor its clients can make new mappings until it acquires
// the bridge again.
static void agp_controller_release_current(agp_controller_rec *controller, agp_file_state *controller_priv)
{
	clear_bit(AGP_FF_IS_VALID, &controller_priv->access_flags);
	for (agp_client_rec *c = controller->clients; c; c = c->next) {
		agp_file_state *priv = agp_find_private(c->pid);
		if (priv)
			clear_bit(AGP_FF_IS_VALID, &priv->access_flags);
	}
	agp_fe.current_controller = nullptr;
	agp_backend_release(agp_bridge);
}

// Expects the record to be off the controllers list already. Each next pointer is read before its
// element is freed, and agp_free_memory unbinds any block still bound.
static void agp_free_controller(agp_controller_rec *controller)
{
	agp_mem_block *m = controller->pool;
	while (m) {
		agp_mem_block *next = m->next;
		agp_free_memory(m);
		m = next;
	}
	agp_client_rec *c = controller->clients;
	while (c) {
		agp_client_rec *next = c->next;
		mark_client(c->pid, false);
		agp_remove_seg_from_client(c);
		kfree(c);
		c = next;
	}
	kfree(controller);
}

/* Requests. */

// The native and 32-bit requests differ only in their layouts: the one
// body of each serves both.
template <typename Info> static int agpioc_info_wrap(void *arg)
{
	agp_bridge_summary kerninfo;
	if (agp_copy_info(agp_bridge, &kerninfo))
		return -EIO;
	// Starts from zero so that fields not assigned below do not carry kernel stack contents to the
	// caller.
	Info userinfo = {};
	userinfo.major = kerninfo.version.major;
	userinfo.minor = kerninfo.version.minor;
	// The device number takes the high half and the vendor the low half: device 0x1234 with vendor
	// 0xabcd gives 0x1234abcd.
	userinfo.device_vendor = (u32)kerninfo.device->device << 16 | kerninfo.device->vendor;
	userinfo.mode_word = (u32)kerninfo.mode;
	userinfo.aperture_base = (decltype(userinfo.aperture_base))kerninfo.aper_base;
	userinfo.aperture_mb = (decltype(userinfo.aperture_mb))kerninfo.aper_size;
	userinfo.total_pages = userinfo.system_pages = (decltype(userinfo.total_pages))kerninfo.max_memory;
	userinfo.used_pages = (decltype(userinfo.used_pages))kerninfo.current_memory;
	return copy_to_user(arg, &userinfo, sizeof(userinfo)) ? -EFAULT : 0;
}

static int agpioc_release_wrap(agp_file_state *priv)
{
	// current_controller cannot be null here, as controller_gate has matched it to this file.
	agp_controller_release_current(agp_fe.current_controller, priv);
	return 0;
}

// The mode word is 32 bits for every caller.
static int agpioc_setup_wrap(void *arg)
{
	u32 mode;
	if (copy_from_user(&mode, arg, sizeof(mode)))
		return -EFAULT;
	agp_enable(agp_bridge, mode);
	return 0;
}

static int agpioc_protect_wrap(void) { return -EINVAL; }

static int agpioc_chipset_flush_wrap(void)
{
	agp_flush_chipset(agp_bridge);
	return 0;
}

// Fails with -EPERM if the file was opened without the right, -EBUSY if the bridge is taken, and
// -ENODEV if there is none. It is the one request controller_gate lets through without a
// controller, so it makes these checks itself.
static int agpioc_acquire_wrap(agp_file_state *priv)
{
	if (!test_bit(AGP_FF_ALLOW_CONTROLLER, &priv->access_flags))
		return -EPERM;
	if (agp_fe.current_controller)
		return -EBUSY;
	if (!agp_bridge)
		return -ENODEV;
	// Even with no current controller, a kernel user may hold the bridge through
	// agp_backend_acquire.
	if (atomic_read(&agp_bridge->agp_in_use))
		return -EBUSY;
	atomic_inc(&agp_bridge->agp_in_use);
	// A process that released the bridge earlier gets its old record back, with its blocks and
	// clients still in it.
	agp_controller_rec *controller = agp_find_controller_by_pid(priv->owner_pid);
	if (!controller) {
		controller = (agp_controller_rec *)kzalloc(sizeof(agp_controller_rec), GFP_KERNEL);
		if (!controller) {
			// The use count was raised above and must be returned, or the bridge would stay busy.
			agp_backend_release(agp_bridge);
			return -ENOMEM;
		}
		controller->pid = priv->owner_pid;
		list_push(&agp_fe.controllers, controller);
	}
	agp_fe.current_controller = controller;
	// Restores the valid bits that agp_controller_release_current took away from the clients.
	for (agp_client_rec *c = controller->clients; c; c = c->next)
		mark_client(c->pid, true);
	set_bit(AGP_FF_IS_CONTROLLER, &priv->access_flags);
	set_bit(AGP_FF_IS_VALID, &priv->access_flags);
	return 0;
}

// Bit 1 means read, 2 write and 4 execute, so 3 yields a shared read-write protection. VM_SHARED
// is always included because agp_mmap compares the result with the protection of the client's
// actual mapping.
static pgprot_t agp_prot(int prot)
{
	unsigned long flags = VM_SHARED;
	if (prot & 1)
		flags |= VM_READ;
	if (prot & 2)
		flags |= VM_WRITE;
	if (prot & 4)
		flags |= VM_EXEC;
	return vm_get_page_prot(flags);
}

// The client's segments become the given list; segs is consumed.
static int agp_create_segment(agp_client_rec *client, size_t n, agp_segment_req *segs)
{
	// The new list is built before the old one is dropped, so running out of memory leaves the
	// client's former segments in force.
	auto *recs = (agp_segment_rec *)kzalloc(n * sizeof(agp_segment_rec), GFP_KERNEL);
	if (!recs) {
		kfree(segs);
		return -ENOMEM;
	}
	for (size_t i = 0; i < n; i++) {
		recs[i].pg_start = segs[i].pg_start;
		recs[i].npages = segs[i].npages;
		recs[i].prot = agp_prot(segs[i].prot & 7);
	}
	kfree(segs);
	agp_remove_seg_from_client(client);
	client->segments = recs;
	client->nsegs = (int)n;
	return 0;
}

// Takes ownership of segs: it is freed on every path, here or in agp_create_segment, so callers
// must not touch it afterwards.
static int agp_reserve(pid_t pid, size_t n, agp_segment_req *segs)
{
	agp_client_rec *client = agp_find_client_by_pid(pid);
	if (!client) {
		client = agp_create_client(pid);
		if (!client) {
			kfree(segs);
			return -ENOMEM;
		}
		mark_client(pid, true);
	}
	return agp_create_segment(client, n, segs);
}

// Segment count 0 removes the client; 1 when the caller is to go on.
static int agp_reserve_count(pid_t pid, u32 count, u32 fault_limit, int *ret)
{
	// Tested first because it decides the error code: a count past the limit gives -EFAULT, while
	// 20000, below both limits in use but over 16383, gives -EINVAL further down.
	if (count >= fault_limit) {
		*ret = -EFAULT;
		return 0;
	}
	if (count == 0) {
		agp_client_rec *client = agp_find_client_by_pid(pid);
		mark_client(pid, true);
		*ret = client ? agp_remove_client(pid) : 0;
		return 0;
	}
	if (count >= 16384) {
		*ret = -EINVAL;
		return 0;
	}
	return 1;
}

// A segment count at or past fault_limit overflows the caller's list.
template <typename Region, typename Seg> static int agpioc_reserve_wrap(void *arg, u32 fault_limit)
{
	Region reserve;
	if (copy_from_user(&reserve, arg, sizeof(reserve)))
		return -EFAULT;
	int ret;
	if (!agp_reserve_count(reserve.pid, (u32)reserve.segment_count, fault_limit, &ret))
		return ret;
	// Now between 1 and 16383, so the size multiplications below cannot overflow.
	size_t n = (u32)reserve.segment_count;
	auto *user_segs = (Seg *)kmalloc(n * sizeof(Seg), GFP_KERNEL);
	if (!user_segs)
		return -ENOMEM;
	if (copy_from_user(user_segs, (void *)(unsigned long)reserve.segment_list, n * sizeof(Seg))) {
		kfree(user_segs);
		return -EFAULT;
	}
	// The native record already has the layout agp_reserve wants and is handed over as it is. The
	// 32-bit record is first widened into a second array, and the user copy is freed here.
	if constexpr (__is_same(Seg, agp_segment_req)) {
		return agp_reserve(reserve.pid, n, user_segs);
	} else {
		auto *segs = (agp_segment_req *)kmalloc(n * sizeof(agp_segment_req), GFP_KERNEL);
		if (!segs) {
			kfree(user_segs);
			return -ENOMEM;
		}
		for (size_t k = 0; k < n; k++)
			segs[k] = {.pg_start = user_segs[k].pg_start,
				   .npages = user_segs[k].npages,
				   .prot = user_segs[k].prot,
				   .pad = 0};
		kfree(user_segs);
		return agp_reserve(reserve.pid, n, segs);
	}
}

// 32-bit callers may allocate user-type blocks (no pages).
template <typename Alloc> static int agpioc_allocate_wrap(void *arg, bool user_types)
{
	Alloc alloc;
	if (copy_from_user(&alloc, arg, sizeof(alloc)))
		return -EFAULT;
	// Native callers get -EINVAL for these types before anything is allocated.
	if (!user_types && alloc.type >= AGP_MEM_USER_TYPES)
		return -EINVAL;
	agp_mem_block *memory = agp_allocate_memory_wrap(alloc.npages, alloc.type);
	if (!memory)
		return -ENOMEM;
	alloc.key = memory->key;
	alloc.physical = memory->physical;
	// A caller that never received the key could not free the block, so it is released at once.
	// The block is then gone from the pool as well.
	if (copy_to_user(arg, &alloc, sizeof(alloc))) {
		agp_free_memory_wrap(memory);
		return -EFAULT;
	}
	return 0;
}

// The key is the ioctl argument itself, not a pointer to a record. A bound block is unbound by
// agp_free_memory on the way out.
static int agpioc_deallocate_wrap(int key)
{
	agp_mem_block *memory = agp_find_mem_by_key(key);
	if (!memory)
		return -EINVAL;
	agp_free_memory_wrap(memory);
	return 0;
}

template <typename Bind> static int agpioc_bind_wrap(void *arg)
{
	Bind bind_info;
	if (copy_from_user(&bind_info, arg, sizeof(bind_info)))
		return -EFAULT;
	agp_mem_block *memory = agp_find_mem_by_key(bind_info.key);
	if (!memory)
		return -EINVAL;
	// Binding errors reach the caller unchanged, including -EINVAL for a block that is already
	// bound.
	return agp_bind_memory(memory, bind_info.pg_start);
}

static int agpioc_unbind_wrap(void *arg)
{
	agp_unbind_req unbind;
	if (copy_from_user(&unbind, arg, sizeof(unbind)))
		return -EFAULT;
	agp_mem_block *memory = agp_find_mem_by_key(unbind.key);
	if (!memory)
		return -EINVAL;
	return agp_unbind_memory(memory);
}

// Every request but acquiring the bridge is its current controller's alone.
static long controller_gate(const agp_file_state *priv, unsigned int cmd)
{
	if (cmd == AGPIOC_ACQUIRE)
		return 0;
	// The three refusals differ: -EINVAL when nobody holds the bridge, -EPERM when this file never
	// acquired it, and -EBUSY when it did but another process is the controller now. The last can
	// happen because IS_CONTROLLER survives a release.
	if (!agp_fe.current_controller)
		return -EINVAL;
	if (!test_bit(AGP_FF_IS_CONTROLLER, &priv->access_flags))
		return -EPERM;
	if (agp_fe.current_controller->pid != priv->owner_pid)
		return -EBUSY;
	return 0;
}

static long native_dispatch(agp_file_state *curr_priv, unsigned int cmd, unsigned long arg)
{
	void *uarg = (void *)arg;
	switch (cmd) {
	case AGPIOC_INFO:
		return agpioc_info_wrap<agp_info_req>(uarg);
	case AGPIOC_ACQUIRE:
		return agpioc_acquire_wrap(curr_priv);
	case AGPIOC_RELEASE:
		return agpioc_release_wrap(curr_priv);
	case AGPIOC_SETUP:
		return agpioc_setup_wrap(uarg);
	case AGPIOC_RESERVE:
		// The last argument is the segment count from which -EFAULT is returned; it differs from
		// the 32-bit one along with the record type.
		return agpioc_reserve_wrap<agp_region_req, agp_segment_req>(uarg, 0x0aaaaaaau);
	case AGPIOC_PROTECT:
		return agpioc_protect_wrap();
	case AGPIOC_ALLOCATE:
		return agpioc_allocate_wrap<agp_allocate_req>(uarg, false);
	case AGPIOC_DEALLOCATE:
		return agpioc_deallocate_wrap((int)arg);
	case AGPIOC_BIND:
		return agpioc_bind_wrap<agp_bind_req>(uarg);
	case AGPIOC_UNBIND:
		// Also serves 32-bit callers, whose unbind record is the same.
		return agpioc_unbind_wrap(uarg);
	case AGPIOC_CHIPSET_FLUSH:
		return agpioc_chipset_flush_wrap();
	}
	return -ENOTTY;
}

// The requests whose records differ for 32-bit callers have handlers of
// their own; the others carry the same record, or none, and go to the
// native handlers under their native numbers.
static long compat_dispatch(agp_file_state *curr_priv, unsigned int cmd, unsigned long arg)
{
	void *uarg = (void *)arg;
	switch (cmd) {
	case AGPIOC_INFO32:
		return agpioc_info_wrap<agp_info_req32>(uarg);
	case AGPIOC_RESERVE32:
		return agpioc_reserve_wrap<agp_region_req32, agp_segment_req32>(uarg, 0x15555555u);
	case AGPIOC_ALLOCATE32:
		return agpioc_allocate_wrap<agp_allocate_req32>(uarg, true);
	case AGPIOC_BIND32:
		return agpioc_bind_wrap<agp_bind_req32>(uarg);
	// Only the request number is translated; the argument passes through unchanged.
	case AGPIOC_SETUP32:
		return native_dispatch(curr_priv, AGPIOC_SETUP, arg);
	case AGPIOC_PROTECT32:
		return native_dispatch(curr_priv, AGPIOC_PROTECT, arg);
	case AGPIOC_UNBIND32:
		return native_dispatch(curr_priv, AGPIOC_UNBIND, arg);
	case AGPIOC_ACQUIRE:
	case AGPIOC_RELEASE:
	case AGPIOC_DEALLOCATE:
	case AGPIOC_CHIPSET_FLUSH:
		return native_dispatch(curr_priv, cmd, arg);
	}
	return -ENOTTY;
}

// The mutex covers both the gate and the request, so the controller that was checked is still the
// current one while its request runs. Handlers therefore run with agp_mutex held and must not take
// it again.
static long gated_ioctl(file *file, unsigned int cmd, unsigned long arg,
			long (*dispatch)(agp_file_state *, unsigned int, unsigned long))
{
	auto *curr_priv = (agp_file_state *)file->private_data;
	mutex_lock(&agp_fe.agp_mutex);
	long ret_val = controller_gate(curr_priv, cmd);
	if (!ret_val)
		ret_val = dispatch(curr_priv, cmd, arg);
	mutex_unlock(&agp_fe.agp_mutex);
	return ret_val;
}

extern "C" long agp_ioctl(file *file, unsigned int cmd, unsigned long arg)
{
	return gated_ioctl(file, cmd, arg, native_dispatch);
}

extern "C" long compat_agp_ioctl(file *file, unsigned int cmd, unsigned long arg)
{
	return gated_ioctl(file, cmd, arg, compat_dispatch);
}

// A client may map only a range reserved for it, and the controller only the whole aperture. With
// no current controller, or a file whose valid bit is off, the result is -EPERM.
extern "C" int agp_mmap(file *file, vm_area_struct *vma)
{
	auto *priv = (agp_file_state *)file->private_data;
	int ret = -EPERM;
	mutex_lock(&agp_fe.agp_mutex);
	if (!agp_fe.current_controller || !test_bit(AGP_FF_IS_VALID, &priv->access_flags))
		goto out;
	{
		agp_bridge_summary kerninfo;
		(void)agp_copy_info(agp_bridge, &kerninfo);
		u32 size = (u32)(vma->vm_end - vma->vm_start);
		u32 offset = (u32)(vma->vm_pgoff << 12);
		// Megabytes to bytes: an aperture of 64 MB becomes 0x4000000.
		u32 current_size = (u32)(kerninfo.aper_size * 0x100000);
		u32 map_from = offset;
		// Tested before the controller bit, so a file holding both roles is held to the client's
		// rules.
		if (test_bit(AGP_FF_IS_CLIENT, &priv->access_flags)) {
			ret = -EINVAL;
			// The sum is formed in 64 bits, as a 32-bit one could wrap and slip under the aperture
			// size.
			if ((u64)offset + size > current_size)
				goto out;
			// Looked up by the calling process, not the file's owner, so a process that inherited
			// the file needs a reservation of its own.
			agp_client_rec *client = agp_find_client_by_pid(current->tgid);
			if (!client) {
				ret = -EPERM;
				goto out;
			}
			bool found = false;
			for (int i = 0; i < client->nsegs; i++) {
				agp_segment_rec *s = &client->segments[i];
				// Start, length and protection must all match one segment; a part of a segment is
				// refused. Offset 0x100000 with size 0x10000 matches pg_start 256 and npages 16.
				if (s->pg_start == (long)(offset >> 12) && s->npages == (size >> 12) &&
				    pgprot_val(s->prot) == pgprot_val(vma->vm_page_prot))
					found = true;
			}
			if (!found)
				goto out;
		} else if (test_bit(AGP_FF_IS_CONTROLLER, &priv->access_flags)) {
			ret = -EINVAL;
			// Smaller and larger mappings are both refused for the controller.
			if (size != current_size)
				goto out;
			// The whole aperture, whatever offset was asked: never
			// the bus pages past its end.
			map_from = 0;
		} else {
			goto out;
		}
		// When the bridge supplies its own operations they serve the mapping, and no page is
		// mapped in advance. Otherwise the aperture's bus pages are mapped right here.
		if (kerninfo.vm_ops) {
			vma->vm_ops = kerninfo.vm_ops;
		} else if (remap_pfn_range(vma, vma->vm_start, (kerninfo.aper_base + map_from) >> 12, size,
					   vma->vm_page_prot)) {
			ret = -EAGAIN;
			goto out;
		}
		ret = 0;
	}
out:
	mutex_unlock(&agp_fe.agp_mutex);
	return ret;
}

// Creates the file's state and puts it on the shared list. Opening grants no mapping by itself,
// unless the process is already a client of the current controller.
extern "C" int agp_open(inode *inode, file *file)
{
	if (iminor(inode) != AGPGART_MINOR)
		return -ENXIO;
	lock_kernel();
	mutex_lock(&agp_fe.agp_mutex);
	auto *priv = (agp_file_state *)kzalloc(sizeof(agp_file_state), GFP_KERNEL);
	if (!priv) {
		mutex_unlock(&agp_fe.agp_mutex);
		unlock_kernel();
		return -ENOMEM;
	}
	set_bit(AGP_FF_ALLOW_CLIENT, &priv->access_flags);
	priv->owner_pid = current->tgid;
	// The right to become controller is settled at open and stays with the file;
	// agpioc_acquire_wrap looks only at this bit.
	if (capable(CAP_SYS_RAWIO))
		set_bit(AGP_FF_ALLOW_CONTROLLER, &priv->access_flags);
	if (agp_find_client_by_pid(current->tgid)) {
		set_bit(AGP_FF_IS_CLIENT, &priv->access_flags);
		set_bit(AGP_FF_IS_VALID, &priv->access_flags);
	}
	file->private_data = priv;
	list_push(&agp_fe.file_priv_list, priv);
	mutex_unlock(&agp_fe.agp_mutex);
	unlock_kernel();
	return 0;
}

// Undoes whatever role the file held: a controller loses its blocks and clients along with the
// record, and a client loses its reservation.
extern "C" int agp_release(inode *, file *file)
{
	auto *priv = (agp_file_state *)file->private_data;
	mutex_lock(&agp_fe.agp_mutex);
	if (test_bit(AGP_FF_IS_CONTROLLER, &priv->access_flags)) {
		agp_controller_rec *controller = agp_find_controller_by_pid(priv->owner_pid);
		if (controller) {
			// A current controller must give up the bridge before its record is freed; otherwise
			// current_controller would point to freed memory and the use count would stay raised.
			if (controller == agp_fe.current_controller)
				agp_controller_release_current(controller, priv);
			list_unlink(&agp_fe.controllers, controller);
			agp_free_controller(controller);
		}
	}
	if (test_bit(AGP_FF_IS_CLIENT, &priv->access_flags))
		(void)agp_remove_client(priv->owner_pid);
	// Done last, since the steps above look up files by pid and still use priv.
	list_unlink(&agp_fe.file_priv_list, priv);
	kfree(priv);
	file->private_data = nullptr;
	mutex_unlock(&agp_fe.agp_mutex);
	return 0;
}

static ssize_t agp_read(file *, char *, size_t, loff_t *) { return -EINVAL; }
static ssize_t agp_write(file *, const char *, size_t, loff_t *) { return -EINVAL; }

static const file_operations agp_fops = {
	.llseek = no_llseek,
	.read = agp_read,
	.write = agp_write,
	.unlocked_ioctl = agp_ioctl,
	.compat_ioctl = compat_agp_ioctl,
	.mmap = agp_mmap,
	.open = agp_open,
	.release = agp_release,
};

static misc_device agp_miscdev = {
	.minor = AGPGART_MINOR,
	.name = "agpgart",
	.fops = &agp_fops,
};

extern "C" {
int agp_frontend_initialize(void)
{
	// The lists and the mutex are made ready before misc_register, because the device can be
	// opened as soon as it is registered.
	agp_fe.current_controller = nullptr;
	agp_fe.controllers = nullptr;
	agp_fe.file_priv_list = nullptr;
	mutex_init(&agp_fe.agp_mutex);
	if (misc_register(&agp_miscdev)) {
		printk(KERN_ERR "agpgart: unable to get minor: %d\n", AGPGART_MINOR);
		// Any registration failure is reported as -EIO, on which agp_add_bridge cleans up and does
		// not list the bridge.
		return -EIO;
	}
	return 0;
}

void agp_frontend_cleanup(void) { (void)misc_deregister(&agp_miscdev); }
}
