// Completion in the BLOCK softirq: a driver marks a request done from its
// interrupt handler and the request is finished later on the processor
// (group) that submitted it when the queue asks for that.
#include "vorix/blkdev.h"
#include "vorix/bug.h"
#include "vorix/cpu.h"
#include "vorix/cpumask.h"
#include "vorix/init.h"
#include "vorix/interrupt.h"
#include "asm/irqflags.h"
#include "vorix/notifier.h"
#include "vorix/smp.h"
#include "asm/percpu.h"
#include "block/blk.h"

static DEFINE_PER_CPU(list_head, blk_cpu_done);

static void blk_done_softirq(softirq_action *)
{
	list_head local_list;

	local_irq_disable();
	list_head *cpu_list = &per_cpu(blk_cpu_done, smp_processor_id());
	INIT_LIST_HEAD(&local_list);
	list_splice_init(cpu_list, &local_list);
	local_irq_enable();

	while (!list_empty(&local_list)) {
		request *rq = list_entry(local_list.next, request, cpu_call.list);
		list_del_init(&rq->cpu_call.list);
		rq->q->softirq_done_fn(rq);
	}
}

static void blk_queue_on_this_cpu(request *rq)
{
	list_head *list = &per_cpu(blk_cpu_done, smp_processor_id());
	list_add_tail(&rq->cpu_call.list, list);
	// Raised only when the list goes from empty to one entry.
	if (list->next == &rq->cpu_call.list)
		raise_softirq_irqoff(BLOCK_SOFTIRQ);
}

static void trigger_softirq(void *data)
{
	request *rq = (request *)data;
	unsigned long flags;
	local_irq_save(flags);
	blk_queue_on_this_cpu(rq);
	local_irq_restore(flags);
}

// Whether the target processor was reached by a cross call.
static bool raise_blk_irq(int cpu, request *rq)
{
	if (cpu_online(cpu)) {
		call_request *data = &rq->cpu_call;
		data->func = trigger_softirq;
		data->info = rq;
		data->flags = 0;
		__smp_call_function_single(cpu, data, 0);
		return true;
	}
	return false;
}

static int blk_cpu_notify(notifier_block *, unsigned long action, void *hcpu)
{
	// A dead processor's pending completions move here.
	if (action == CPU_DEAD || action == CPU_DEAD_FROZEN) {
		int cpu = (int)(unsigned long)hcpu;
		local_irq_disable();
		list_splice_init(&per_cpu(blk_cpu_done, cpu), &per_cpu(blk_cpu_done, smp_processor_id()));
		raise_softirq_irqoff(BLOCK_SOFTIRQ);
		local_irq_enable();
	}
	return NOTIFY_OK;
}

static constinit notifier_block blk_cpu_notifier = {
	.notifier_call = blk_cpu_notify,
};

void __blk_complete_request(request *req)
{
	blkdev_queue *q = req->q;
	unsigned long flags;
	int ccpu, cpu, group_cpu;

	BUG_ON(!q->softirq_done_fn);
	local_irq_save(flags);
	cpu = smp_processor_id();
	group_cpu = blk_cpu_to_group(cpu);
	if (blk_queue_flag(q, QUEUE_FLAG_SAME_COMP) && req->completion_cpu != -1)
		ccpu = req->completion_cpu;
	else
		ccpu = cpu;
	if (ccpu == cpu || ccpu == group_cpu || !raise_blk_irq(ccpu, req))
		blk_queue_on_this_cpu(req);
	local_irq_restore(flags);
}

void blk_complete_request(request *req)
{
	// The complete bit decides between a completion and the timeout.
	if (unlikely(blk_mark_rq_complete(req)))
		return;
	__blk_complete_request(req);
}

int blk_softirq_init(void)
{
	for (int i = 0; i < NR_CPUS; i++)
		INIT_LIST_HEAD(&per_cpu(blk_cpu_done, i));
	open_softirq(BLOCK_SOFTIRQ, blk_done_softirq);
	register_cpu_notifier(&blk_cpu_notifier);
	return 0;
}
subsys_initcall(blk_softirq_init);
