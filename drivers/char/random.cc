// The entropy pools: timing samples from interrupts, input and disks are
// mixed into the input pool and credited by an estimate; output is SHA-1
// over a pool, folded to 10 bytes and fed back. /dev/random draws on the
// blocking pool (limited by the estimate), /dev/urandom on the other.
#include "asm/processor.h"
#include "drivers/char/random_internal.h"
#include "vorix/capability.h"
#include "vorix/cryptohash.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/fcntl.h"
#include "vorix/file.h"
#include "vorix/fs.h"
#include "vorix/genhd.h"
#include "vorix/init.h"
#include "vorix/irqdesc.h"
#include "vorix/jiffies.h"
#include "vorix/poll.h"
#include "vorix/poll_abi.h"
#include "vorix/random.h"
#include "vorix/sched.h"
#include "vorix/signal_abi.h"
#include "vorix/slab.h"
#include "vorix/smp.h"
#include "vorix/string.h"
#include "vorix/timekeeping.h"
#include "vorix/uaccess.h"
#include "vorix/utsname.h"
#include "vorix/wait.h"

// Mixing and crediting are separate steps: mix_pool_bytes stirs data into a pool and leaves its
// estimate alone, and credit_entropy_bits raises the estimate, so bytes can be added without being
// counted. Extraction first tops up an output pool from the input pool through
// xfer_secondary_pool, then debits the estimate in account, and then runs extract_buf once for
// each 10 bytes. Each pool has its own spinlock, taken for single steps and not for a whole read,
// so output is charged for before it is made. Sleeping readers wait on the input pool's estimate,
// not on that of the blocking pool they draw from.
#define INPUT_POOL_WORDS 128
#define OUTPUT_POOL_WORDS 32
#define EXTRACT_SIZE 10

// Both thresholds are in bits. The read threshold divided by 8 is also the smallest transfer
// between pools: 64 bits make 8 bytes.
int random_read_wakeup_thresh = 64;
int random_write_wakeup_thresh = 128;

namespace {
// poolwords must be a power of two, because indexes wrap by masking with poolwords - 1, and a
// multiple of 16, because extract_buf hashes 16 words at a time. The taps are word offsets from
// the word being written.
struct pool_geometry {
	int poolwords;
	int tap1, tap2, tap3, tap4, tap5;
};
constexpr pool_geometry poolinfo_table[] = {
	{128, 103, 76, 51, 25, 1},
	{32, 26, 20, 14, 7, 1},
};

// poolinfo, name, limit and pull are fixed by the definitions below.
struct entropy_store {
	const pool_geometry *poolinfo;
	u32 *pool __pt_guarded_by(lock);
	const char *name;
	// Nonzero cuts an extraction down to what the estimate covers. Zero lets a request be met in
	// full after the estimate has run out.
	int limit;
	// The pool to refill from. It is null for the input pool, which ends the recursion between
	// extract_entropy and xfer_secondary_pool.
	entropy_store *pull;
	spinlock_t lock;
	// Index of the word written last; mixing steps down by one before each write.
	unsigned add_ptr __guarded_by(lock);
	// In bits; crediting clamps it to 0..poolwords * 32, so to 4096 for the input pool and 1024
	// for the others.
	int entropy_count __guarded_by(lock);
	int input_rotate __guarded_by(lock);
	u8 *last_data __guarded_by(lock);
};

// The entropy estimate without the lock, for thresholds and reports: the
// count is a hint, and what draws on it is accounted under the lock.
static int entropy_seen(const entropy_store *r) __no_lock_analysis { return READ_ONCE(r->entropy_count); }
// The pool as extraction hashes it, without the lock: a mix meanwhile only
// stirs words the hash reads, and the hash goes back in under the lock.
static const u32 *entropy_pool_for_hash(const entropy_store *r) __no_lock_analysis { return r->pool; }

u32 input_pool_data[INPUT_POOL_WORDS];
u32 blocking_pool_data[OUTPUT_POOL_WORDS];
u32 nonblocking_pool_data[OUTPUT_POOL_WORDS];

entropy_store input_pool = {&poolinfo_table[0], input_pool_data, "input", 1, nullptr,
			    __SPIN_LOCK_UNLOCKED(input_pool.lock), 0, 0, 0, nullptr};
entropy_store blocking_pool = {&poolinfo_table[1], blocking_pool_data, "blocking", 1, &input_pool,
			       __SPIN_LOCK_UNLOCKED(blocking_pool.lock), 0, 0, 0, nullptr};
entropy_store nonblocking_pool = {&poolinfo_table[1], nonblocking_pool_data, "nonblocking", 0, &input_pool,
				  __SPIN_LOCK_UNLOCKED(nonblocking_pool.lock), 0, 0, 0, nullptr};

DECLARE_WAIT_QUEUE_HEAD(random_read_wait);
DECLARE_WAIT_QUEUE_HEAD(random_write_wait);
// One list holds the SIGIO subscribers of both devices, for readable and writable events alike.
fasync_struct *fasync;

u32 trickle_count[NR_CPUS];
// Running MD5 state for get_random_int, one row per CPU; each call continues from the result of
// the last.
u32 get_random_int_hash[NR_CPUS][4];
u32 random_int_secret[MD5_MESSAGE_BYTES / 4];

// Arrival history of one event source. Each source needs its own, since the differences measure
// how regular that source is; sharing one would mix unrelated intervals.
struct timer_rand_state {
	long last_time;
	long last_delta, last_delta2;
	unsigned dont_count_entropy : 1;
};
timer_rand_state input_timer_state;

// Masking both counts keeps s = 0 defined: the right shift would otherwise be by 32, while here
// the result is w | w.
u32 rol32(u32 w, unsigned s) { return (w << (s & 31)) | (w >> ((32 - s) & 31)); }

// One-based position of the highest set bit: 1 gives 1, 9 gives 4. Zero is handled apart because
// __builtin_clz is undefined for it.
int fls32(u32 x) { return x ? 32 - __builtin_clz(x) : 0; }

// Each input byte changes one whole pool word. If out is given, it receives the word written last
// and the 15 below it, copied before the lock is dropped so that no other mix comes between.
void mix_pool_bytes_extract(entropy_store *r, const void *in, int nbytes, u32 out[16])
{
	u32 wordmask = (u32)r->poolinfo->poolwords - 1;
	const signed char *bytes = (const signed char *)in;
	unsigned long flags;
	spin_lock_irqsave(&r->lock, flags);
	unsigned i = r->add_ptr;
	int rot = r->input_rotate;
	while (nbytes--) {
		// The byte is sign-extended before it is rotated, so 0x80 enters as 0xffffff80 and flips
		// the upper bits too.
		u32 w = rol32((u32)(int)*bytes++, (unsigned)rot);
		i = (i - 1) & wordmask;
		w ^= r->pool[i];
		w ^= r->pool[(i + (u32)r->poolinfo->tap1) & wordmask];
		w ^= r->pool[(i + (u32)r->poolinfo->tap2) & wordmask];
		w ^= r->pool[(i + (u32)r->poolinfo->tap3) & wordmask];
		w ^= r->pool[(i + (u32)r->poolinfo->tap4) & wordmask];
		w ^= r->pool[(i + (u32)r->poolinfo->tap5) & wordmask];
		// The three bits shifted out select the table entry, so they still influence the new word.
		r->pool[i] = (w >> 3) ^ random_twist_table[w & 7];
		// A rotation relatively prime to the word size; extra when the
		// index wraps so that bits spread across passes.
		rot = (rot + (i ? 7 : 14)) & 31;
	}
	r->input_rotate = rot;
	r->add_ptr = i;
	if (out)
		for (int j = 0; j < 16; j++)
			out[j] = r->pool[(i - (u32)j) & wordmask];
	spin_unlock_irqrestore(&r->lock, flags);
}

void mix_pool_bytes(entropy_store *r, const void *in, int bytes) { mix_pool_bytes_extract(r, in, bytes, nullptr); }

// A negative nbits, which RNDADDTOENTCNT can pass, lowers the estimate, but not below 0. At the
// top, 4090 + 11 in the input pool stays at 4096.
void credit_entropy_bits(entropy_store *r, int nbits)
{
	if (!nbits)
		return;
	unsigned long flags;
	spin_lock_irqsave(&r->lock, flags);
	r->entropy_count = random_credit_clamp(r->entropy_count, nbits, r->poolinfo->poolwords * 32);
	// Decided under the lock, acted on after it is released, so the wakeups do not run with the
	// pool locked.
	bool wake = r == &input_pool && r->entropy_count >= random_read_wakeup_thresh;
	spin_unlock_irqrestore(&r->lock, flags);
	if (wake) {
		wake_up_interruptible(&random_read_wait);
		kill_fasync(&fasync, SIGIO, POLL_IN);
	}
}

// Mixes one event and credits it by the smallest of its first, second and third time differences.
// A source that ticks at a steady interval has a second difference of 0 and so earns nothing.
void add_timer_randomness(timer_rand_state *state, unsigned num)
{
	struct {
		u64 cycles;
		u64 jiffies;
		u32 num;
		u32 pad;
	} sample;
	int cpu = smp_processor_id();
	// A dropped sample leaves the source's history untouched too, so the next delta spans the gap.
	if (random_trickle_skip(entropy_seen(&input_pool), INPUT_POOL_WORDS * 32, &trickle_count[cpu]))
		return;
	sample.cycles = rdtsc();
	sample.jiffies = jiffies;
	sample.num = num;
	// The whole struct is mixed as raw bytes, so the padding is set rather than left
	// uninitialized.
	sample.pad = 0;
	mix_pool_bytes(&input_pool, &sample, sizeof(sample));
	if (state->dont_count_entropy)
		return;
	long delta = (long)sample.jiffies - state->last_time;
	state->last_time = (long)sample.jiffies;
	long delta2 = delta - state->last_delta;
	state->last_delta = delta;
	long delta3 = delta2 - state->last_delta2;
	state->last_delta2 = delta2;
	if (delta < 0)
		delta = -delta;
	if (delta2 < 0)
		delta2 = -delta2;
	if (delta3 < 0)
		delta3 = -delta3;
	if (delta > delta2)
		delta = delta2;
	if (delta > delta3)
		delta = delta3;
	// With last_time 100, last_delta 10 and last_delta2 2, an event at 130 gives differences of
	// 30, 20 and 18; the least, 18, halves to 9 and credits 4 bits.
	int bits = fls32((u32)(delta >> 1));
	credit_entropy_bits(&input_pool, bits < 11 ? bits : 11);
}

// Debits the estimate before the bytes are produced, so that two readers cannot spend the same
// bits. May grant less than asked: a limited pool with 100 bits answers a request for 20 bytes,
// with no minimum or reserve, with 12 and keeps 4 bits.
size_t account(entropy_store *r, size_t nbytes, int min, int reserved)
{
	unsigned long flags;
	spin_lock_irqsave(&r->lock, flags);
	nbytes = random_account(&r->entropy_count, nbytes, min, reserved, r->limit);
	bool wake = r->entropy_count < random_write_wakeup_thresh;
	spin_unlock_irqrestore(&r->lock, flags);
	if (wake) {
		wake_up_interruptible(&random_write_wait);
		kill_fasync(&fasync, SIGIO, POLL_OUT);
	}
	return nbytes;
}

ssize_t extract_entropy(entropy_store *r, void *buf, size_t nbytes, int min, int rsvd);

void xfer_secondary_pool(entropy_store *r, size_t nbytes)
{
	u32 tmp[OUTPUT_POOL_WORDS];
	int bytes = random_xfer_bytes(entropy_seen(r), nbytes, r->poolinfo->poolwords * 32,
				      random_read_wakeup_thresh / 8, (int)sizeof(tmp));
	if (r->pull && bytes) {
		// An unlimited pool leaves 16 bytes in the input pool for the blocking pool. With the
		// minimum of 8 it gets nothing until the input pool holds 24 bytes (192 bits), while the
		// blocking pool can draw from 64 bits on.
		int rsvd = r->limit ? 0 : random_read_wakeup_thresh / 4;
		bytes = (int)extract_entropy(r->pull, tmp, (size_t)bytes, random_read_wakeup_thresh / 8, rsvd);
		mix_pool_bytes(r, tmp, bytes);
		// Credits what the source really gave, which may be 0, not what was asked for.
		credit_entropy_bits(r, bytes * 8);
		memset(tmp, 0, sizeof(tmp));
	}
}

// Produces 10 bytes and does not touch the estimate; callers have to go through account first.
void extract_buf(entropy_store *r, u8 *out)
{
	u32 hash[5], workspace[SHA_WORKSPACE_WORDS], extract[16];
	sha_init(hash);
	// Sixteen words are one 64-byte SHA-1 block: 8 rounds for the input pool, 2 for an output
	// pool.
	for (int i = 0; i < r->poolinfo->poolwords; i += 16)
		sha_transform(hash, (const char *)(entropy_pool_for_hash(r) + i), workspace);
	// Feeding the hash back makes the same output never repeat.
	mix_pool_bytes_extract(r, hash, sizeof(hash), extract);
	// Hashing again over words taken from the stirred pool makes the output differ from the hash
	// that was just fed back.
	sha_transform(hash, (const char *)extract, workspace);
	memset(extract, 0, sizeof(extract));
	memset(workspace, 0, sizeof(workspace));
	// Folds 20 bytes into 10: words 3 and 4 go into 0 and 1, and word 2 is folded onto itself, so
	// its first two bytes carry both halves.
	hash[0] ^= hash[3];
	hash[1] ^= hash[4];
	hash[2] ^= rol32(hash[2], 16);
	memcpy(out, hash, EXTRACT_SIZE);
	memset(hash, 0, sizeof(hash));
}

// For kernel buffers; it does not sleep. The result may be short or 0. A request for 16 bytes runs
// extract_buf twice and discards the last 4 bytes.
ssize_t extract_entropy(entropy_store *r, void *buf, size_t nbytes, int min, int reserved)
{
	u8 tmp[EXTRACT_SIZE];
	u8 *p = (u8 *)buf;
	xfer_secondary_pool(r, nbytes);
	nbytes = account(r, nbytes, min, reserved);
	ssize_t ret = 0;
	while (nbytes) {
		extract_buf(r, tmp);
		size_t i = nbytes < EXTRACT_SIZE ? nbytes : EXTRACT_SIZE;
		memcpy(p, tmp, i);
		nbytes -= i;
		p += i;
		ret += (ssize_t)i;
	}
	memset(tmp, 0, sizeof(tmp));
	return ret;
}

// As extract_entropy, but for user memory, giving up the CPU between chunks when needed. A signal
// keeps the count of bytes already copied, while a failed copy returns -EFAULT even after earlier
// chunks went out.
ssize_t extract_entropy_user(entropy_store *r, char *buf, size_t nbytes)
{
	u8 tmp[EXTRACT_SIZE];
	xfer_secondary_pool(r, nbytes);
	nbytes = account(r, nbytes, 0, 0);
	ssize_t ret = 0;
	while (nbytes) {
		if (need_resched()) {
			if (signal_pending(current)) {
				if (ret == 0)
					ret = -ERESTARTSYS;
				break;
			}
			schedule();
		}
		extract_buf(r, tmp);
		size_t i = nbytes < EXTRACT_SIZE ? nbytes : EXTRACT_SIZE;
		if (copy_to_user(buf, tmp, i)) {
			ret = -EFAULT;
			break;
		}
		nbytes -= i;
		buf += i;
		ret += (ssize_t)i;
	}
	memset(tmp, 0, sizeof(tmp));
	return ret;
}

// Zeroes the estimate but keeps the pool's contents, then stirs in the time and the system names
// without crediting them.
void init_std_data(entropy_store *r)
{
	unsigned long flags;
	spin_lock_irqsave(&r->lock, flags);
	r->entropy_count = 0;
	spin_unlock_irqrestore(&r->lock, flags);
	timespec now;
	getnstimeofday(&now);
	mix_pool_bytes(r, &now, sizeof(now));
	mix_pool_bytes(r, &init_uts_ns.name, sizeof(init_uts_ns.name));
}

// Also what RNDZAPENTCNT and RNDCLEARPOOL run, long after the init text is
// gone: not __init.
void rand_reset_pools(void)
{
	init_std_data(&input_pool);
	init_std_data(&blocking_pool);
	init_std_data(&nonblocking_pool);
}

int __init rand_initialize(void)
{
	rand_reset_pools();
	return 0;
}
module_init(rand_initialize);

int __init random_int_secret_init(void)
{
	get_random_bytes(random_int_secret, sizeof(random_int_secret));
	return 0;
}
late_initcall(random_int_secret_init);

ssize_t random_read(file *filp, char *buf, size_t nbytes, loff_t *)
{
	if (nbytes == 0)
		return 0;
	for (;;) {
		// One call returns at most 512 bytes, so larger reads come back short.
		size_t n = nbytes < 512 ? nbytes : 512;
		ssize_t got = extract_entropy_user(&blocking_pool, buf, n);
		if (got)
			return got;
		if (file_flags_hint(filp) & O_NONBLOCK)
			return -EAGAIN;
		// Another reader may take the entropy between the wakeup and the retry, so the loop starts
		// over instead of assuming success.
		wait_event_interruptible(random_read_wait, entropy_seen(&input_pool) >= random_read_wakeup_thresh);
		if (signal_pending(current))
			return -ERESTARTSYS;
	}
}

ssize_t urandom_read(file *, char *buf, size_t nbytes, loff_t *)
{
	// The pool has no limit and account gets no minimum or reserve, so this does not wait for
	// entropy.
	return extract_entropy_user(&nonblocking_pool, buf, nbytes);
}

// Both directions follow the input pool's estimate and can be ready together: 100 bits is at least
// 64 and below 128.
unsigned int random_poll(file *file, poll_table *wait)
{
	poll_wait(file, &random_read_wait, wait);
	poll_wait(file, &random_write_wait, wait);
	unsigned int mask = 0;
	if (entropy_seen(&input_pool) >= random_read_wakeup_thresh)
		mask |= POLLIN | POLLRDNORM;
	if (entropy_seen(&input_pool) < random_write_wakeup_thresh)
		mask |= POLLOUT | POLLWRNORM;
	return mask;
}

// Credits nothing; a caller that wants credit adds it. Data passes through a stack buffer because
// copying from user memory may fault and sleep, which must not happen under the pool's spinlock.
// Chunks before a failed copy stay mixed.
int write_pool(entropy_store *r, const char *buffer, size_t count)
{
	u32 buf[16];
	while (count > 0) {
		size_t bytes = count < sizeof(buf) ? count : sizeof(buf);
		if (copy_from_user(buf, buffer, bytes))
			return -EFAULT;
		count -= bytes;
		buffer += bytes;
		mix_pool_bytes(r, buf, (int)bytes);
		cond_resched();
	}
	return 0;
}

ssize_t random_write(file *, const char *buffer, size_t count, loff_t *)
{
	int ret = write_pool(&blocking_pool, buffer, count);
	if (ret)
		return ret;
	ret = write_pool(&nonblocking_pool, buffer, count);
	if (ret)
		return ret;
	return (ssize_t)count;
}

long random_ioctl(file *, unsigned int cmd, unsigned long arg)
{
	int size, ent_count;
	int *p = (int *)arg;
	switch (cmd) {
	case RNDGETENTCNT:
		return put_user(entropy_seen(&input_pool), p) ? -EFAULT : 0;
	case RNDADDTOENTCNT:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		if (get_user(ent_count, p))
			return -EFAULT;
		// Changes the estimate without adding data.
		credit_entropy_bits(&input_pool, ent_count);
		return 0;
	case RNDADDENTROPY: {
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		// The argument is two ints, the credit in bits and the size in bytes, followed by the
		// data; p moves past each int in turn.
		if (get_user(ent_count, p++))
			return -EFAULT;
		if (ent_count < 0)
			return -EINVAL;
		if (get_user(size, p++))
			return -EFAULT;
		// A negative size would read far past the caller's buffer.
		if (size < 0)
			return -EINVAL;
		int retval = write_pool(&input_pool, (const char *)p, (size_t)size);
		if (retval < 0)
			return retval;
		// Credited only after the whole buffer was mixed, so a failed copy adds nothing to the
		// estimate.
		credit_entropy_bits(&input_pool, ent_count);
		return 0;
	}
	case RNDZAPENTCNT:
	case RNDCLEARPOOL:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		rand_reset_pools();
		return 0;
	default:
		return -EINVAL;
	}
}

int random_fasync(int fd, file *filp, int on) { return fasync_helper(fd, filp, on, &fasync); }
} // namespace

const file_operations random_fops = {
	.read = random_read,
	.write = random_write,
	.poll = random_poll,
	.unlocked_ioctl = random_ioctl,
	.fasync = random_fasync,
};

const file_operations urandom_fops = {
	.read = urandom_read,
	.write = random_write,
	.unlocked_ioctl = random_ioctl,
	.fasync = random_fasync,
};

extern "C" {

void add_input_randomness(unsigned int type, unsigned int code, unsigned int value)
{
	static unsigned char last_value;
	if (value == last_value)
		return;
	last_value = (unsigned char)value;
	add_timer_randomness(&input_timer_state, (type << 4) ^ code ^ (code >> 4) ^ value);
}
EXPORT_SYMBOL(add_input_randomness);

void add_interrupt_randomness(int irq)
{
	irq_desc *desc = irq_to_desc((unsigned)irq);
	if (!desc || !desc->rand_state)
		return;
	add_timer_randomness((timer_rand_state *)desc->rand_state, 0x100 + (unsigned)irq);
}
EXPORT_SYMBOL(add_interrupt_randomness);

void rand_initialize_irq(int irq)
{
	irq_desc *desc = irq_to_desc((unsigned)irq);
	if (!desc || desc->rand_state)
		return;
	// If the allocation fails, the pointer stays null and add_interrupt_randomness skips this
	// interrupt.
	desc->rand_state = kzalloc(sizeof(timer_rand_state), GFP_KERNEL);
}

void rand_initialize_disk(gendisk *disk)
{
	if (!disk->random)
		disk->random = kzalloc(sizeof(timer_rand_state), GFP_KERNEL);
}

void add_disk_randomness(gendisk *disk)
{
	if (!disk || !disk->random)
		return;
	add_timer_randomness((timer_rand_state *)disk->random, 0x100 + (unsigned)disk_devt(disk));
}
EXPORT_SYMBOL(add_disk_randomness);

void get_random_bytes(void *buf, int nbytes) { (void)extract_entropy(&nonblocking_pool, buf, (size_t)nbytes, 0, 0); }
EXPORT_SYMBOL(get_random_bytes);

void generate_random_uuid(unsigned char uuid_out[16])
{
	get_random_bytes(uuid_out, 16);
	// Sets the version nibble to 4 and the top two bits of byte 8 to binary 10, marking a random
	// UUID: 0xAB becomes 0x4B in byte 6, 0xFF becomes 0xBF in byte 8.
	uuid_out[6] = (uuid_out[6] & 0x0F) | 0x40;
	uuid_out[8] = (uuid_out[8] & 0x3F) | 0x80;
}
EXPORT_SYMBOL(generate_random_uuid);

// Cheap numbers that take nothing from the pools: pid, time and cycle counter are added to this
// CPU's state, which is then hashed with a secret block drawn once at boot.
unsigned int get_random_int(void)
{
	u32 *hash = get_random_int_hash[smp_processor_id()];
	hash[0] += (u32)current->pid + (u32)jiffies + (u32)rdtsc();
	md5_transform(hash, random_int_secret);
	return hash[0];
}
EXPORT_SYMBOL(get_random_int);

unsigned long randomize_range(unsigned long start, unsigned long end, unsigned long len)
{
	unsigned long range = end - len - start;
	// Also keeps the modulo below from dividing by 0, as range is 0 when end equals start + len.
	if (end <= start + len)
		return 0;
	// Rounds up to a 4096-byte boundary: 0x10001 becomes 0x11000.
	return ((get_random_int() % range + start) + 0xfff) & ~0xfffUL;
}

int random_input_entropy(void) { return entropy_seen(&input_pool); }

void random_boot_id(unsigned char out[16], bool fresh)
{
	static unsigned char boot_id[16];
	if (fresh) {
		generate_random_uuid(out);
		return;
	}
	// A generated UUID never has byte 8 = 0, so 0 marks "not yet made";
	// the lock keeps two first readers from each making their own.
	static DEFINE_SPINLOCK(boot_id_lock);
	spin_guard g(&boot_id_lock);
	if (!boot_id[8])
		generate_random_uuid(boot_id);
	memcpy(out, boot_id, 16);
}

} // extern "C"
