// A loop device's unplug runs with no loop lock and uses the backing
// file's bdi: an unbind (LOOP_CLR_FD) or a replacement (LOOP_CHANGE_FD)
// racing with it must not put the file it left until the unplug is done,
// as the put may let the file system, and its bdi, go. A write bio to a
// read-only device fails in the driver, and a detach waits for the bios
// queued before it.
#include "asm/thread_info.h"
#include "vorix/atomic.h"
#include "vorix/backing-dev.h"
#include "vorix/blk_abi.h"
#include "vorix/bio.h"
#include "vorix/blkdev.h"
#include "vorix/completion.h"
#include "vorix/cpumask.h"
#include "vorix/errno.h"
#include "vorix/fcntl.h"
#include "vorix/fdtable.h"
#include "vorix/file.h"
#include "vorix/fs.h"
#include "vorix/genhd.h"
#include "vorix/jiffies.h"
#include "vorix/ktest.h"
#include "vorix/kthread.h"
#include "vorix/loop.h"
#include "vorix/mm.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/string.h"
#include "vorix/syscalls.h"
#include "vorix/timer.h"
#include "vorix/uaccess_scope.h"

namespace {

// What the held unplug saw once the ioctl had long had time to finish.
struct hold_state {
	task_struct *unplugger;
	bdev *bd;
	file *old;
	int entered, ioctl_started, ioctl_returned;
	int seen_returned;
	long seen_count;
};
hold_state hold;

int flag(const int *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
void set_flag(int *p) { __atomic_store_n(p, 1, __ATOMIC_RELEASE); }

bool wait_flag(const int *p, unsigned long timeout)
{
	unsigned long deadline = jiffies + timeout;
	while (!flag(p) && time_before(jiffies, deadline))
		msleep(5);
	return flag(p);
}

// The backing file's bdi hook, entered from loop_unplug with the file in
// hand: it stays there until the ioctl has started and then half a second
// more, far beyond an unbind's own work even under emulation.
void hold_unplug_io(backing_dev_info *, page *)
{
	if (current != hold.unplugger)
		return;
	set_flag(&hold.entered);
	if (wait_flag(&hold.ioctl_started, 5 * HZ))
		msleep(500);
	hold.seen_returned = flag(&hold.ioctl_returned);
	hold.seen_count = atomic64_read(&hold.old->f_count);
}

backing_dev_info hold_bdi;

int unplugger(void *)
{
	blk_unplug(bdev_get_queue(hold.bd));
	ktest_sleep_until_stopped();
	return 0;
}

long open_backing(const char *name) { return sys_open(name, O_RDONLY, 0); }

// A one-block backing file of the given byte: 0, or the open's error.
long make_backing(const char *name, int byte)
{
	long fd = sys_open(name, O_RDWR | O_CREAT | O_TRUNC, 0600);
	if (fd < 0)
		return fd;
	static char block[4096];
	memset(block, byte, sizeof(block));
	long r = sys_write((unsigned)fd, block, sizeof(block));
	(void)sys_close((unsigned)fd);
	return r == (long)sizeof(block) ? 0 : -EIO;
}

// A file-system context and a one-block backing file of the byte at name
// (made under the caller's kernel_uaccess_scope); false when the test is
// skipped or has failed.
bool backing_ready(ktest_state *__t, const char *name, int byte)
{
	if (!current->files || !current->fs) {
		__t->skipped = "no file-system context";
		return false;
	}
	long made = make_backing(name, byte);
	if (made == -ENOENT || made == -ENOSYS) {
		__t->skipped = "no root file system";
		return false;
	}
	KEXPECT(made == 0);
	return made == 0;
}

// The held file's mapping takes hold_bdi, its unplug hook the one that
// holds; the result is the bdi to give back with release_unplugs.
backing_dev_info *hold_unplugs(ktest_state *__t)
{
	address_space *mapping = hold.old->f_mapping;
	backing_dev_info *saved = mapping->backing_dev_info;
	memset(&hold_bdi, 0, sizeof(hold_bdi));
	hold_bdi.capabilities = saved->capabilities;
	hold_bdi.unplug_io_fn = hold_unplug_io;
	hold_bdi.name = "ktest-loop";
	KEXPECT(bdi_init(&hold_bdi) == 0);
	mapping->backing_dev_info = &hold_bdi;
	return saved;
}

void release_unplugs(backing_dev_info *saved)
{
	hold.old->f_mapping->backing_dev_info = saved;
	bdi_destroy(&hold_bdi);
}

} // namespace

KTEST_THREADED(loop_unbind_and_change_wait_for_an_unplug_in_flight)
{
	kernel_uaccess_scope ds;
	const char *name = "/ktest-loop-back";
	if (!backing_ready(__t, name, 0x5a))
		return;

	bdev *bd = bdget(MKDEV(7, 7));
	KEXPECT(bd && !blkdev_get(bd, FMODE_READ));
	if (!bd)
		return;
	struct {
		const char *what;
		unsigned cmd;
	} cases[] = {{"clear", LOOP_CLR_FD}, {"change", LOOP_CHANGE_FD}};
	for (auto &c : cases) {
		long fd1 = open_backing(name), fd2 = open_backing(name);
		// Through ioctl_by_bdev the device is bound read-only, which a
		// change needs.
		bool bound = fd1 >= 0 && fd2 >= 0 && ioctl_by_bdev(bd, LOOP_SET_FD, (unsigned long)fd1) == 0;
		KEXPECT(bound);
		if (!bound)
			break;
		memset(&hold, 0, sizeof(hold));
		hold.bd = bd;
		hold.old = fget((unsigned)fd1);
		long bound_count = atomic64_read(&hold.old->f_count);	/* table, loop, ours */
		// Stands in for the file's bdi, writeback alike, apart from its
		// unplug hook.
		backing_dev_info *saved = hold_unplugs(__t);

		task_struct *u = kthread_create(unplugger, nullptr, "ktest-unplug");
		bool started = !IS_ERR(u);
		KEXPECT(started);
		if (started) {
			hold.unplugger = u;
			wake_up_process(u);
		}
		bool entered = started && wait_flag(&hold.entered, 5 * HZ);
		KEXPECT(entered);
		set_flag(&hold.ioctl_started);
		int r = ioctl_by_bdev(bd, c.cmd, (unsigned long)fd2);
		set_flag(&hold.ioctl_returned);
		if (started)
			(void)kthread_stop(u);
		release_unplugs(saved);

		if (!entered || hold.seen_returned || hold.seen_count != bound_count)
			printk(KERN_INFO "ktest: loop %s: entered %d, returned under the unplug %d, count %ld of %ld\n",
			       c.what, entered, hold.seen_returned, hold.seen_count, bound_count);
		KEXPECT(r == 0);
		KEXPECT(!hold.seen_returned);
		KEXPECT(hold.seen_count == bound_count);
		// Put once the unplug let go.
		KEXPECT(atomic64_read(&hold.old->f_count) == bound_count - 1);
		if (c.cmd == LOOP_CHANGE_FD)
			KEXPECT(ioctl_by_bdev(bd, LOOP_CLR_FD, 0) == 0);
		fput(hold.old);
		(void)sys_close((unsigned)fd1);
		(void)sys_close((unsigned)fd2);
	}
	(void)blkdev_put(bd, FMODE_READ);
	(void)sys_unlink(name);
}

namespace {

struct clear_state {
	bdev *bd;
	int result, returned;
};
clear_state clearing;

int clearer(void *)
{
	set_flag(&hold.ioctl_started);
	clearing.result = ioctl_by_bdev(clearing.bd, LOOP_CLR_FD, 0);
	set_flag(&clearing.returned);
	ktest_sleep_until_stopped();
	return 0;
}

} // namespace

// A detach drops the backing file before the device counts as unbound;
// attaching another device over the one being detached (the same open
// node, so the detach is allowed) walks the chain in that window.
KTEST_THREADED(loop_set_fd_over_a_device_being_detached)
{
	kernel_uaccess_scope ds;
	const char *name = "/ktest-loop-chain", *node = "/ktest-loop5";
	if (!backing_ready(__t, name, 0x3c))
		return;
	KEXPECT(sys_mknod(node, S_IFBLK | 0600, new_encode_dev(MKDEV(7, 5))) == 0);

	long nfd = sys_open(node, O_RDONLY, 0), bfd = open_backing(name);
	bdev *outer = bdget(MKDEV(7, 4));
	bool ready = nfd >= 0 && bfd >= 0 && outer && !blkdev_get(outer, FMODE_READ);
	KEXPECT(ready);
	if (!ready)
		return;
	file *nf = fget((unsigned)nfd);
	bdev *inner = I_BDEV(nf->f_mapping->host);
	KEXPECT(ioctl_by_bdev(inner, LOOP_SET_FD, (unsigned long)bfd) == 0);

	memset(&hold, 0, sizeof(hold));
	memset(&clearing, 0, sizeof(clearing));
	hold.bd = inner;
	clearing.bd = inner;
	hold.old = fget((unsigned)bfd);
	backing_dev_info *saved = hold_unplugs(__t);

	// The held unplug keeps the detach between dropping the file and
	// marking the device unbound for half a second.
	task_struct *u = kthread_create(unplugger, nullptr, "ktest-unplug");
	task_struct *c = kthread_create(clearer, nullptr, "ktest-clear");
	bool started = !IS_ERR(u) && !IS_ERR(c);
	KEXPECT(started);
	if (started) {
		hold.unplugger = u;
		wake_up_process(u);
	}
	bool entered = started && wait_flag(&hold.entered, 5 * HZ);
	KEXPECT(entered);
	if (entered) {
		wake_up_process(c);
		(void)wait_flag(&hold.ioctl_started, 5 * HZ);
		msleep(150);
		int r = ioctl_by_bdev(outer, LOOP_SET_FD, (unsigned long)nfd);
		bool returned_early = flag(&clearing.returned);
		if (r != -EINVAL || returned_early)
			printk(KERN_INFO "ktest: loop chain over a detaching device: %d, detach done %d\n", r,
			       returned_early);
		KEXPECT(r == -EINVAL);
		KEXPECT(!returned_early);
		if (r == 0)
			(void)ioctl_by_bdev(outer, LOOP_CLR_FD, 0);
		KEXPECT(wait_flag(&clearing.returned, 10 * HZ));
		KEXPECT(clearing.result == 0);
	}
	if (!IS_ERR(c))
		(void)kthread_stop(c);
	if (!IS_ERR(u))
		(void)kthread_stop(u);
	release_unplugs(saved);
	fput(hold.old);
	fput(nf);
	(void)blkdev_put(outer, FMODE_READ);
	(void)sys_close((unsigned)bfd);
	(void)sys_close((unsigned)nfd);
	(void)sys_unlink(node);
	(void)sys_unlink(name);
}

namespace {

struct bio_wait {
	completion done;
	int error;
};

void bio_waited(bio *b, int error)
{
	auto *w = (bio_wait *)b->private_data;
	w->error = error;
	complete(&w->done);
}

// One bio of a page at sector 0; the error it completed with.
int one_bio(bdev *bd, int rw, page *pg)
{
	bio_wait w;
	init_completion(&w.done);
	w.error = 1;
	bio *b = bio_alloc(GFP_KERNEL, 1);
	if (!b)
		return -ENOMEM;
	b->bdev = bd;
	b->sector = 0;
	b->end_io = bio_waited;
	b->private_data = &w;
	if (bio_add_page(b, pg, PAGE_SIZE, 0) != (int)PAGE_SIZE) {
		bio_put(b);
		return -EIO;
	}
	submit_bio(rw, b);
	wait_for_completion(&w.done);
	bio_put(b);
	return w.error;
}

} // namespace

// Opens refuse writers of a read-only device, but a bio from inside the
// kernel comes straight to the driver: it must fail there, the file kept.
KTEST_THREADED(loop_write_bio_to_a_read_only_device_fails)
{
	kernel_uaccess_scope ds;
	const char *name = "/ktest-loop-ro";
	if (!backing_ready(__t, name, 0x5a))
		return;
	bdev *bd = bdget(MKDEV(7, 6));
	long fd = open_backing(name);
	page *pg = alloc_page(GFP_KERNEL);
	bool ready = bd && !blkdev_get(bd, FMODE_READ) && fd >= 0 && pg &&
		     ioctl_by_bdev(bd, LOOP_SET_FD, (unsigned long)fd) == 0;
	KEXPECT(ready);
	if (ready) {
		auto *bytes = (unsigned char *)page_address(pg);
		memset(bytes, 0xc3, PAGE_SIZE);
		KEXPECT(one_bio(bd, WRITE, pg) == -EIO);
		memset(bytes, 0, PAGE_SIZE);
		KEXPECT(one_bio(bd, READ, pg) == 0);
		KEXPECT(bytes[0] == 0x5a && bytes[PAGE_SIZE - 1] == 0x5a);
		KEXPECT(ioctl_by_bdev(bd, LOOP_CLR_FD, 0) == 0);
		(void)blkdev_put(bd, FMODE_READ);
	}
	if (pg)
		__free_page(pg);
	if (fd >= 0)
		(void)sys_close((unsigned)fd);
	(void)sys_unlink(name);
}

namespace {

// Bios left in flight when a test gives up on them: kept here, as they may
// still end after it returned.
constexpr int kDrainBios = 8;
struct drained_bio {
	int done, error;
	page *pg;
};
drained_bio drained[kDrainBios];

void drained_end(bio *b, int error)
{
	auto *d = (drained_bio *)b->private_data;
	d->error = error;
	set_flag(&d->done);
	bio_put(b);
}

bool submit_drained(bdev *bd, int rw, drained_bio *d)
{
	bio *b = bio_alloc(GFP_KERNEL, 1);
	if (!b)
		return false;
	b->bdev = bd;
	b->sector = 0;
	b->end_io = drained_end;
	b->private_data = d;
	if (bio_add_page(b, d->pg, PAGE_SIZE, 0) != (int)PAGE_SIZE) {
		bio_put(b);
		return false;
	}
	submit_bio(rw, b);
	return true;
}

} // namespace

// A detach stops the device's thread only once it has carried out every
// bio queued before it: here a write held up on the backing inode's lock,
// and the reads behind it, which must see what it wrote.
KTEST_THREADED(loop_detach_carries_out_the_bios_queued_before_it)
{
	kernel_uaccess_scope ds;
	const char *name = "/ktest-loop-drain";
	if (!backing_ready(__t, name, 0x66))
		return;
	memset(drained, 0, sizeof(drained));
	for (auto &d : drained)
		d.pg = alloc_page(GFP_KERNEL);
	bool pages = true;
	for (auto &d : drained)
		pages &= d.pg != nullptr;
	bdev *bd = bdget(MKDEV(7, 3));
	long fd = sys_open(name, O_RDWR, 0);
	const unsigned rw_mode = FMODE_READ | FMODE_WRITE;
	bool ready = pages && bd && !blkdev_get(bd, rw_mode) && fd >= 0 &&
		     blkdev_ioctl(bd, rw_mode, LOOP_SET_FD, (unsigned long)fd) == 0;
	KEXPECT(ready);
	if (!ready)
		return;
	file *f = fget((unsigned)fd);
	inode *ino = f->f_mapping->host;

	memset(page_address(drained[0].pg), 0x99, PAGE_SIZE);
	for (int i = 1; i < kDrainBios; i++)
		memset(page_address(drained[i].pg), 0, PAGE_SIZE);
	mutex_lock(&ino->i_mutex);
	bool queued = submit_drained(bd, WRITE, &drained[0]);
	for (int i = 1; i < kDrainBios; i++)
		queued &= submit_drained(bd, READ, &drained[i]);
	KEXPECT(queued);
	memset(&hold, 0, sizeof(hold));
	memset(&clearing, 0, sizeof(clearing));
	clearing.bd = bd;
	task_struct *c = kthread_create(clearer, nullptr, "ktest-clear");
	bool started = !IS_ERR(c);
	KEXPECT(started);
	if (started) {
		wake_up_process(c);
		(void)wait_flag(&hold.ioctl_started, 5 * HZ);
		msleep(200);	/* into the thread's stop */
	}
	mutex_unlock(&ino->i_mutex);
	KEXPECT(started && wait_flag(&clearing.returned, 10 * HZ));
	KEXPECT(clearing.result == 0);
	int done = 0, failed = 0, unread = 0;
	for (int i = 0; i < kDrainBios; i++) {
		if (!flag(&drained[i].done))
			continue;
		done++;
		failed += drained[i].error != 0;
		auto *bytes = (unsigned char *)page_address(drained[i].pg);
		unread += i && (bytes[0] != 0x99 || bytes[PAGE_SIZE - 1] != 0x99);
	}
	if (done != kDrainBios || failed || unread)
		printk(KERN_INFO "ktest: loop detach: %d of %d bios done, %d failed, %d read other bytes\n", done,
		       kDrainBios, failed, unread);
	KEXPECT(done == kDrainBios);
	KEXPECT(!failed && !unread);
	if (started)
		(void)kthread_stop(c);
	for (auto &d : drained)
		if (flag(&d.done))
			__free_page(d.pg);
	fput(f);
	(void)blkdev_put(bd, rw_mode);
	(void)sys_close((unsigned)fd);
	(void)sys_unlink(name);
}

namespace {

// A transfer type of another module: the device's bytes are the file's
// inverted.
struct {
	int inits, releases, ioctls;
	u64 init_word;
} not_seen;

// With the gate armed, a transfer waits until it opens, and notes whether
// the type was released meanwhile.
struct {
	int armed, open, entered, released_during;
} not_gate;

int transfer_not(loop_device *, int cmd, page *raw_page, unsigned raw_off, page *loop_page, unsigned loop_off,
		 int size, sector_t)
{
	if (flag(&not_gate.armed) && !flag(&not_gate.open)) {
		set_flag(&not_gate.entered);
		(void)wait_flag(&not_gate.open, 10 * HZ);
		not_gate.released_during = __atomic_load_n(&not_seen.releases, __ATOMIC_ACQUIRE);
	}
	auto *raw = (unsigned char *)page_address(raw_page) + raw_off;
	auto *dev = (unsigned char *)page_address(loop_page) + loop_off;
	const unsigned char *in = cmd == READ ? raw : dev;
	unsigned char *out = cmd == READ ? dev : raw;
	for (int i = 0; i < size; i++)
		out[i] = (unsigned char)~in[i];
	return 0;
}

int not_init(loop_device *, const loop_info64 *info)
{
	not_seen.inits++;
	not_seen.init_word = info->lo_init[0];
	return 0;
}

int not_release(loop_device *)
{
	not_seen.releases++;
	return 0;
}

// Its own request, answered while the type is in use.
constexpr unsigned kNotRequest = 0x4C7E;
constexpr int kNotAnswer = 0x71;
int not_ioctl(loop_device *, int cmd, unsigned long)
{
	__atomic_add_fetch(&not_seen.ioctls, 1, __ATOMIC_RELAXED);
	return cmd == (int)kNotRequest ? kNotAnswer : -EINVAL;
}

loop_transfer_ops not_funcs = {
	.number = 7, .transfer = transfer_not, .init = not_init, .release = not_release, .ioctl = not_ioctl};

// The first byte of the file.
int file_byte(const char *name)
{
	long fd = sys_open(name, O_RDONLY, 0);
	if (fd < 0)
		return -1;
	unsigned char c = 0;
	long r = sys_read((unsigned)fd, (char *)&c, 1);
	(void)sys_close((unsigned)fd);
	return r == 1 ? c : -1;
}

} // namespace

// A transfer type registered by another module serves a device that
// selects it by number, and its unregistration takes it from the device.
KTEST_THREADED(loop_transfer_type_of_another_module)
{
	static const struct {
		const char *what;
		bool reg;
		int number;
	} refused[] = {
		{"register past the table", true, MAX_LO_CRYPT},
		{"register over XOR", true, LO_CRYPT_XOR},
		{"unregister the plain copy", false, LO_CRYPT_NONE},
		{"unregister an empty slot", false, 9},
		{"unregister past the table", false, MAX_LO_CRYPT},
	};
	for (auto &c : refused) {
		loop_transfer_ops ops = not_funcs;
		ops.number = c.number;
		int r = c.reg ? loop_register_transfer(&ops) : loop_unregister_transfer(c.number);
		if (r != -EINVAL)
			printk(KERN_INFO "ktest: loop transfer, %s: %d\n", c.what, r);
		KEXPECT(r == -EINVAL);
	}

	kernel_uaccess_scope ds;
	const char *name = "/ktest-loop-not";
	if (!backing_ready(__t, name, 0x0f))
		return;
	memset(&not_seen, 0, sizeof(not_seen));
	KEXPECT(loop_register_transfer(&not_funcs) == 0);
	bdev *bd = bdget(MKDEV(7, 2));
	long fd = sys_open(name, O_RDWR, 0);
	page *pg = alloc_page(GFP_KERNEL);
	const unsigned rw_mode = FMODE_READ | FMODE_WRITE;
	bool ready = pg && bd && !blkdev_get(bd, rw_mode) && fd >= 0 &&
		     blkdev_ioctl(bd, rw_mode, LOOP_SET_FD, (unsigned long)fd) == 0;
	KEXPECT(ready);
	if (ready) {
		loop_info64 info;
		memset(&info, 0, sizeof(info));
		info.lo_encrypt_type = 7;
		info.lo_init[0] = 0x1234;
		KEXPECT(blkdev_ioctl(bd, rw_mode, LOOP_SET_STATUS64, (unsigned long)&info) == 0);
		KEXPECT(not_seen.inits == 1 && not_seen.init_word == 0x1234);
		memset(&info, 0, sizeof(info));
		KEXPECT(blkdev_ioctl(bd, rw_mode, LOOP_GET_STATUS64, (unsigned long)&info) == 0);
		KEXPECT(info.lo_encrypt_type == 7);
		KEXPECT(blkdev_ioctl(bd, rw_mode, kNotRequest, 0) == kNotAnswer && not_seen.ioctls == 1);

		auto *bytes = (unsigned char *)page_address(pg);
		memset(bytes, 0, PAGE_SIZE);
		KEXPECT(one_bio(bd, READ, pg) == 0);
		KEXPECT(bytes[0] == 0xf0 && bytes[PAGE_SIZE - 1] == 0xf0);
		memset(bytes, 0x3c, PAGE_SIZE);
		KEXPECT(one_bio(bd, WRITE, pg) == 0);
		KEXPECT(file_byte(name) == 0xc3);

		// Unregistered while the device uses it: released, and the
		// device moves no bytes until a status call gives it a transfer.
		KEXPECT(loop_unregister_transfer(7) == 0);
		KEXPECT(not_seen.releases == 1);
		memset(&info, 0, sizeof(info));
		KEXPECT(blkdev_ioctl(bd, rw_mode, LOOP_GET_STATUS64, (unsigned long)&info) == 0);
		KEXPECT(info.lo_encrypt_type == 0);
		// Nor does its request reach it.
		KEXPECT(blkdev_ioctl(bd, rw_mode, kNotRequest, 0) == -EINVAL && not_seen.ioctls == 1);
		memset(bytes, 0, PAGE_SIZE);
		KEXPECT(one_bio(bd, READ, pg) != 0);
		KEXPECT(bytes[0] == 0);
		memset(&info, 0, sizeof(info));
		KEXPECT(blkdev_ioctl(bd, rw_mode, LOOP_SET_STATUS64, (unsigned long)&info) == 0);
		KEXPECT(one_bio(bd, READ, pg) == 0);
		KEXPECT(bytes[0] == 0xc3);
		KEXPECT(blkdev_ioctl(bd, rw_mode, LOOP_CLR_FD, 0) == 0);
		KEXPECT(not_seen.releases == 1);
	} else {
		(void)loop_unregister_transfer(7);
	}
	if (bd)
		(void)blkdev_put(bd, rw_mode);
	if (pg)
		__free_page(pg);
	if (fd >= 0)
		(void)sys_close((unsigned)fd);
	(void)sys_unlink(name);
}

namespace {

int unregistered;

int unregisterer(void *)
{
	(void)loop_unregister_transfer(7);
	set_flag(&unregistered);
	ktest_sleep_until_stopped();
	return 0;
}

} // namespace

// A type unregistered while the device's thread is in the middle of one
// of its transfers is released only once that bio is done.
KTEST_THREADED(loop_transfer_type_unregistered_under_a_bio)
{
	kernel_uaccess_scope ds;
	const char *name = "/ktest-loop-gate";
	if (!backing_ready(__t, name, 0x0f))
		return;
	memset(&not_seen, 0, sizeof(not_seen));
	memset(&not_gate, 0, sizeof(not_gate));
	memset(drained, 0, sizeof(drained));
	unregistered = 0;
	KEXPECT(loop_register_transfer(&not_funcs) == 0);
	bdev *bd = bdget(MKDEV(7, 1));
	long fd = open_backing(name);
	drained[0].pg = alloc_page(GFP_KERNEL);
	bool ready = drained[0].pg && bd && !blkdev_get(bd, FMODE_READ) && fd >= 0 &&
		     ioctl_by_bdev(bd, LOOP_SET_FD, (unsigned long)fd) == 0;
	KEXPECT(ready);
	loop_info64 info;
	memset(&info, 0, sizeof(info));
	info.lo_encrypt_type = 7;
	ready = ready && ioctl_by_bdev(bd, LOOP_SET_STATUS64, (unsigned long)&info) == 0;
	KEXPECT(ready);
	if (!ready) {
		(void)loop_unregister_transfer(7);
		return;
	}
	set_flag(&not_gate.armed);
	KEXPECT(submit_drained(bd, READ, &drained[0]));
	bool entered = wait_flag(&not_gate.entered, 5 * HZ);
	KEXPECT(entered);
	task_struct *u = kthread_create(unregisterer, nullptr, "ktest-unreg");
	bool started = !IS_ERR(u);
	KEXPECT(started);
	bool returned_early = false;
	if (started) {
		wake_up_process(u);
		msleep(200);
		returned_early = flag(&unregistered);
	}
	set_flag(&not_gate.open);
	KEXPECT(!started || wait_flag(&unregistered, 10 * HZ));
	KEXPECT(wait_flag(&drained[0].done, 5 * HZ));
	if (returned_early || not_gate.released_during)
		printk(KERN_INFO "ktest: loop unregistration under a transfer: returned %d, released %d\n",
		       returned_early, not_gate.released_during);
	KEXPECT(!returned_early);
	KEXPECT(not_gate.released_during == 0);
	KEXPECT(not_seen.releases == 1);
	auto *bytes = (unsigned char *)page_address(drained[0].pg);
	KEXPECT(drained[0].error == 0 && bytes[0] == 0xf0);
	if (started)
		(void)kthread_stop(u);
	KEXPECT(ioctl_by_bdev(bd, LOOP_CLR_FD, 0) == 0);
	(void)blkdev_put(bd, FMODE_READ);
	if (flag(&drained[0].done))
		__free_page(drained[0].pg);
	(void)sys_close((unsigned)fd);
	(void)sys_unlink(name);
}

// A detach that comes before the device's new thread first ran: the
// thread, stopped then, never runs its loop, and the bios queued to it
// are carried out all the same. One processor and a real-time test
// thread make sure the thread does not run in between.
KTEST_THREADED(loop_detach_before_its_thread_ran)
{
	if (num_online_cpus() != 1)
		KTEST_SKIP("needs a single processor");
	kernel_uaccess_scope ds;
	const char *name = "/ktest-loop-early";
	if (!backing_ready(__t, name, 0x5a))
		return;
	memset(drained, 0, sizeof(drained));
	bool pages = true;
	for (auto &d : drained)
		pages &= (d.pg = alloc_page(GFP_KERNEL)) != nullptr;
	bdev *bd = bdget(MKDEV(7, 0));
	long fd = open_backing(name);
	bool ready = pages && bd && !blkdev_get(bd, FMODE_READ) && fd >= 0;
	KEXPECT(ready);
	if (!ready)
		return;
	const sched_param fifo = {.sched_priority = 1}, normal = {.sched_priority = 0};
	KEXPECT(sched_setscheduler_nocheck(current, SCHED_FIFO, &fifo) == 0);
	int attached = ioctl_by_bdev(bd, LOOP_SET_FD, (unsigned long)fd);
	bool queued = true;
	for (auto &d : drained)
		queued &= attached == 0 && submit_drained(bd, READ, &d);
	int detached = ioctl_by_bdev(bd, LOOP_CLR_FD, 0);
	KEXPECT(sched_setscheduler_nocheck(current, SCHED_NORMAL, &normal) == 0);
	KEXPECT(attached == 0 && queued && detached == 0);
	int done = 0, good = 0;
	for (auto &d : drained) {
		if (!flag(&d.done))
			continue;
		done++;
		auto *bytes = (unsigned char *)page_address(d.pg);
		good += d.error == 0 && bytes[0] == 0x5a && bytes[PAGE_SIZE - 1] == 0x5a;
	}
	if (done != kDrainBios || good != done)
		printk(KERN_INFO "ktest: loop detach before its thread ran: %d of %d bios done, %d read the file\n", done,
		       kDrainBios, good);
	KEXPECT(done == kDrainBios && good == done);
	for (auto &d : drained)
		if (flag(&d.done))
			__free_page(d.pg);
	(void)blkdev_put(bd, FMODE_READ);
	(void)sys_close((unsigned)fd);
	(void)sys_unlink(name);
}

namespace {

struct capacity_race {
	bdev *bd;
	int set_result, set_done;
	int open_result, open_done;
};
capacity_race cap;

int capacity_setter(void *)
{
	cap.set_result = ioctl_by_bdev(cap.bd, LOOP_SET_CAPACITY, 0);
	set_flag(&cap.set_done);
	ktest_sleep_until_stopped();
	return 0;
}

// What an open of the device does once it holds bd_mutex.
int bd_mutex_opener(void *)
{
	cap.open_result = cap.bd->bd_disk->fops->open(cap.bd, FMODE_READ);
	set_flag(&cap.open_done);
	ktest_sleep_until_stopped();
	return 0;
}

bool wait_blocked(task_struct *t, unsigned long timeout)
{
	unsigned long deadline = jiffies + timeout;
	while (READ_ONCE(t->state) != TASK_UNINTERRUPTIBLE && time_before(jiffies, deadline))
		msleep(5);
	return READ_ONCE(t->state) == TASK_UNINTERRUPTIBLE;
}

} // namespace

// An open holds the device's bd_mutex while lo_open takes lo_ctl_mutex.
// LOOP_SET_CAPACITY sets the block device's size under bd_mutex: waiting
// for it with lo_ctl_mutex held, it and the open waited on each other.
KTEST_THREADED(loop_set_capacity_and_an_open_do_not_wait_on_each_other)
{
	kernel_uaccess_scope ds;
	const char *name = "/ktest-loop-capacity";
	if (!backing_ready(__t, name, 0x21))
		return;
	bdev *bd = bdget(MKDEV(7, 12));
	long fd = open_backing(name);
	bool ready = bd && !blkdev_get(bd, FMODE_READ) && fd >= 0 &&
		     ioctl_by_bdev(bd, LOOP_SET_FD, (unsigned long)fd) == 0;
	KEXPECT(ready);
	if (ready) {
		memset(&cap, 0, sizeof(cap));
		cap.bd = bd;
		// Stands in for an open between taking bd_mutex and calling lo_open.
		mutex_lock(&bd->bd_mutex);
		task_struct *s = kthread_create(capacity_setter, nullptr, "ktest-capacity");
		task_struct *o = kthread_create(bd_mutex_opener, nullptr, "ktest-open");
		bool started = !IS_ERR(s) && !IS_ERR(o);
		KEXPECT(started);
		bool opened = false, set_early = false;
		if (started) {
			wake_up_process(s);
			KEXPECT(wait_blocked(s, 5 * HZ));
			wake_up_process(o);
			opened = wait_flag(&cap.open_done, 3 * HZ);
			set_early = flag(&cap.set_done);
		}
		mutex_unlock(&bd->bd_mutex);
		if (!opened || set_early)
			printk(KERN_INFO "ktest: loop capacity under an open: opened %d, set before bd_mutex %d\n", opened,
			       set_early);
		KEXPECT(opened);
		KEXPECT(!set_early);
		if (started) {
			KEXPECT(wait_flag(&cap.set_done, 10 * HZ));
			KEXPECT(wait_flag(&cap.open_done, 10 * HZ));
			KEXPECT(cap.set_result == 0 && cap.open_result == 0);
		}
		if (!IS_ERR(s))
			(void)kthread_stop(s);
		if (!IS_ERR(o))
			(void)kthread_stop(o);
		// The stand-in open's close.
		if (flag(&cap.open_done) && !cap.open_result) {
			mutex_lock(&bd->bd_mutex);
			(void)bd->bd_disk->fops->release(bd->bd_disk, FMODE_READ);
			mutex_unlock(&bd->bd_mutex);
		}
		KEXPECT(ioctl_by_bdev(bd, LOOP_CLR_FD, 0) == 0);
		(void)blkdev_put(bd, FMODE_READ);
	}
	if (fd >= 0)
		(void)sys_close((unsigned)fd);
	(void)sys_unlink(name);
}
