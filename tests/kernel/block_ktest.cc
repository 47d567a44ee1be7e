// Requests through a real queue in the kernel, on a test-only null disk:
// submitted from every processor, completed by one "interrupt" processor
// through the BLOCK softirq, on the submitter's group when rq_affinity asks
// for it; switching the elevator while submitters keep it busy loses
// no request; a number whose driver fails to make its disk has none.
#include "vorix/bio.h"
#include "vorix/blkdev.h"
#include "vorix/cpumask.h"
#include "vorix/delay.h"
#include "vorix/elevator.h"
#include "vorix/err.h"
#include "vorix/fs.h"
#include "vorix/genhd.h"
#include "vorix/gfp.h"
#include "vorix/ktest.h"
#include "vorix/mm.h"
#include "vorix/sched.h"
#include "vorix/smp.h"
#include "vorix/string.h"
#include "asm/irqflags.h"
#include "block/blk.h"
#include "ktest_threads.h"

namespace {
constexpr int MAX_HELD = 512;

// The null disk: requests are held until the test plays the interrupt,
// or completed at once from the request function.
struct null_disk {
	spinlock_t lock;
	blkdev_queue *q;
	gendisk disk;
	bdev whole;
	bool hold;
	request *held[MAX_HELD];
	int nheld;
	atomic_t done;
};
null_disk nd;

void null_softirq_done(request *rq) { blk_end_request_all(rq, 0); }

void null_request_fn(blkdev_queue *q)
{
	request *rq;
	while ((rq = blk_fetch_request(q))) {
		if (nd.hold && nd.nheld < MAX_HELD)
			nd.held[nd.nheld++] = rq;
		else
			blk_complete_request(rq);
	}
}

bool null_disk_init(const char *elevator)
{
	memset(&nd, 0, sizeof(nd));
	spin_lock_init(&nd.lock);
	// Null: the default scheduler.
	if (elevator)
		strncpy(chosen_elevator, elevator, ELV_NAME_MAX - 1);
	nd.q = blk_init_queue(null_request_fn, &nd.lock);
	chosen_elevator[0] = '\0';
	if (!nd.q)
		return false;
	blk_queue_softirq_done(nd.q, null_softirq_done);
	strcpy(nd.disk.disk_name, "nullb0");
	nd.disk.queue = nd.q;
	nd.disk.part0.disk = &nd.disk;
	set_capacity(&nd.disk, 1 << 20);
	nd.whole.bd_whole = &nd.whole;
	nd.whole.bd_disk = &nd.disk;
	nd.whole.bd_part = &nd.disk.part0;
	return true;
}

struct tracked_bio {
	int submit_cpu;
	int done_cpu;
	int calls;
};

void tracked_end_io(bio *b, int err)
{
	auto *t = (tracked_bio *)b->private_data;
	t->done_cpu = smp_processor_id();
	t->calls++;
	atomic_inc(&nd.done);
	bio_put(b);
}

page *shared_page;

void submit_one(tracked_bio *t, sector_t sector, int rw)
{
	bio *b = bio_alloc(GFP_KERNEL, 1);
	b->bdev = &nd.whole;
	b->sector = sector;
	b->end_io = tracked_end_io;
	b->private_data = t;
	(void)bio_add_page(b, shared_page, 4096, 0);
	unsigned long flags;
	local_irq_save(flags);
	t->submit_cpu = smp_processor_id();
	local_irq_restore(flags);
	submit_bio(rw | (1 << BIO_RW_UNPLUG), b);
}

void bind_to(int cpu)
{
	cpumask_t m{};
	m.bits[0] = 1UL << cpu;
	(void)set_cpus_allowed_ptr(current, &m);
}

void unbind()
{
	cpumask_t m{};
	m.bits[0] = (1UL << num_online_cpus()) - 1;
	(void)set_cpus_allowed_ptr(current, &m);
}

constexpr int PER_CPU = 16;
tracked_bio per_cpu_bios[NR_CPUS][PER_CPU];

struct submit_job {
	int cpu;
};
atomic_t jobs_done;

void submit_from_cpu(void *arg)
{
	auto *job = (submit_job *)arg;
	bind_to(job->cpu);
	for (int i = 0; i < PER_CPU; i++)
		submit_one(&per_cpu_bios[job->cpu][i], (sector_t)(job->cpu * 4096 + i * 64), READ);
	unbind();
	atomic_inc(&jobs_done);
}

bool wait_done(int want)
{
	for (int i = 0; i < 2000 && atomic_read(&nd.done) < want; i++)
		msleep(1);
	return atomic_read(&nd.done) == want;
}

void run_affinity_round(ktest_state *__t, bool same_comp)
{
	int ncpus = (int)num_online_cpus();
	memset(per_cpu_bios, 0, sizeof(per_cpu_bios));
	atomic_set(&nd.done, 0);
	nd.nheld = 0;
	nd.hold = true;
	spin_lock_irq(nd.q->queue_lock);
	if (same_comp)
		queue_flag_set(QUEUE_FLAG_SAME_COMP, nd.q);
	else
		queue_flag_clear(QUEUE_FLAG_SAME_COMP, nd.q);
	spin_unlock_irq(nd.q->queue_lock);

	submit_job jobs[NR_CPUS];
	ktest_thread *threads[NR_CPUS];
	atomic_set(&jobs_done, 0);
	for (int c = 0; c < ncpus; c++) {
		jobs[c].cpu = c;
		threads[c] = ktest_thread_start(submit_from_cpu, &jobs[c]);
		KEXPECT(threads[c]);
	}
	// The submitters migrate and may sleep: wait for them before joining.
	for (int i = 0; i < 5000 && atomic_read(&jobs_done) < ncpus; i++)
		msleep(1);
	for (int c = 0; c < ncpus; c++)
		if (threads[c])
			KEXPECT(ktest_thread_join(threads[c]));
	KEXPECT(nd.nheld == ncpus * PER_CPU);

	// The interrupt arrives on processor 0.
	bind_to(0);
	unsigned long flags;
	spin_lock_irqsave(nd.q->queue_lock, flags);
	int n = nd.nheld;
	nd.nheld = 0;
	nd.hold = false;
	spin_unlock_irqrestore(nd.q->queue_lock, flags);
	for (int i = 0; i < n; i++) {
		local_irq_save(flags);
		blk_complete_request(nd.held[i]);
		local_irq_restore(flags);
	}
	unbind();
	KEXPECT(wait_done(ncpus * PER_CPU));
	for (int c = 0; c < ncpus; c++) {
		for (int i = 0; i < PER_CPU; i++) {
			tracked_bio *t = &per_cpu_bios[c][i];
			KEXPECT(t->calls == 1);
			KEXPECT(t->submit_cpu == c);
			if (same_comp)
				KEXPECT(t->done_cpu == blk_cpu_to_group(c));
			else
				KEXPECT(t->done_cpu == 0);
		}
	}
}
} // namespace

KTEST_THREADED(block_completion_follows_rq_affinity)
{
	shared_page = alloc_page(GFP_KERNEL);
	KEXPECT(shared_page);
	KEXPECT(null_disk_init("noop"));
	if (!shared_page || !nd.q)
		return;
	run_affinity_round(__t, true);
	run_affinity_round(__t, false);
	KEXPECT(nd.q->rq.allocated[0] + nd.q->rq.allocated[1] == 0);
	blk_cleanup_queue(nd.q);
	__free_page(shared_page);
}

namespace {
constexpr int SWITCH_BIOS = 200;
tracked_bio switch_bios[NR_CPUS][SWITCH_BIOS];
atomic_t streams_done;

void submit_stream(void *arg)
{
	int who = *(int *)arg;
	for (int i = 0; i < SWITCH_BIOS; i++) {
		submit_one(&switch_bios[who][i], (sector_t)((who * SWITCH_BIOS + i) * 8), i % 3 ? WRITE : READ);
		if (i % 16 == 0)
			msleep(1);
	}
	atomic_inc(&streams_done);
}
} // namespace

KTEST_THREADED(block_elevator_switch_under_load_loses_nothing)
{
	shared_page = alloc_page(GFP_KERNEL);
	KEXPECT(shared_page);
	KEXPECT(null_disk_init(nullptr));
	if (!shared_page || !nd.q)
		return;
	KEXPECT(strcmp(nd.q->elevator->elevator_type->elevator_name, "cfq") == 0);
	memset(switch_bios, 0, sizeof(switch_bios));
	atomic_set(&streams_done, 0);
	int nsub = num_online_cpus() < 2 ? 2 : (int)num_online_cpus();
	if (nsub > NR_CPUS)
		nsub = NR_CPUS;
	int ids[NR_CPUS];
	ktest_thread *threads[NR_CPUS];
	for (int i = 0; i < nsub; i++) {
		ids[i] = i;
		threads[i] = ktest_thread_start(submit_stream, &ids[i]);
		KEXPECT(threads[i]);
	}
	static const char *const order[] = {"deadline", "anticipatory", "noop", "cfq", "deadline", "anticipatory", "cfq"};
	for (const char *e : order) {
		msleep(2);
		KEXPECT(elv_iosched_store(nd.q, e, strlen(e)) == (ssize_t)strlen(e));
		KEXPECT(strcmp(nd.q->elevator->elevator_type->elevator_name, e) == 0);
	}
	// The submitters sleep now and then: wait for them before joining.
	for (int i = 0; i < 5000 && atomic_read(&streams_done) < nsub; i++)
		msleep(1);
	KEXPECT(atomic_read(&streams_done) == nsub);
	for (int i = 0; i < nsub; i++)
		if (threads[i])
			KEXPECT(ktest_thread_join(threads[i]));
	blk_run_queue(nd.q);
	KEXPECT(wait_done(nsub * SWITCH_BIOS));
	for (int i = 0; i < nsub; i++)
		for (int j = 0; j < SWITCH_BIOS; j++)
			KEXPECT(switch_bios[i][j].calls == 1);
	KEXPECT(nd.q->rq.allocated[0] + nd.q->rq.allocated[1] == 0);
	KEXPECT(nd.q->rq.elv_private == 0);
	KEXPECT(!blk_queue_flag(nd.q, QUEUE_FLAG_ELVSWITCH));
	blk_cleanup_queue(nd.q);
	__free_page(shared_page);
}

namespace {
kobject *probe_out_of_memory(dev_t, int *, void *) { return (kobject *)ERR_PTR(-ENOMEM); }
} // namespace

// A driver that cannot make a disk on demand (RAM disk, loop) answers the
// number map with an error pointer: the number has no disk.
KTEST(block_on_demand_error_is_no_disk)
{
	dev_t devt = MKDEV(250, 0);
	blk_register_region(devt, 1, nullptr, probe_out_of_memory, nullptr, nullptr);
	int part = -1;
	KEXPECT(get_gendisk(devt, &part) == nullptr);
	blk_unregister_region(devt, 1);
}

// A RAM disk number past the ones made at start-up makes its disk on the
// first look-up, named by its number and as large as the others; the
// next look-up finds that same disk.
KTEST(block_ram_disk_made_on_demand)
{
	int part = -1;
	gendisk *ram0 = get_gendisk(MKDEV(1, 0), &part);
	gendisk *d = get_gendisk(MKDEV(1, 200), &part);
	KEXPECT(ram0 && d);
	if (!ram0 || !d) {
		if (ram0)
			put_disk(ram0);
		if (d)
			put_disk(d);
		return;
	}
	KEXPECT(!strcmp(d->disk_name, "ram200"));
	KEXPECT(d->major == 1 && d->first_minor == 200);
	KEXPECT(part == 0);
	KEXPECT(get_capacity(d) == get_capacity(ram0));
	gendisk *again = get_gendisk(MKDEV(1, 200), &part);
	KEXPECT(again == d);
	if (again)
		put_disk(again);
	put_disk(d);
	put_disk(ram0);
}
