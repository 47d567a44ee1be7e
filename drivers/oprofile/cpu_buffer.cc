// Logging samples into the per-CPU sample buffers. Every writer is the
// CPU the sample belongs to, in interrupt or NMI context; the ring buffer
// keeps those writes lock-free and never overwrites unread entries, so a
// full buffer drops the newest sample and counts it.
#include "drivers/oprofile/cpu_buffer.h"

#include "asm/current.h"
#include "asm/ptrace.h"
#include "drivers/oprofile/sync_stream.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/ring_buffer.h"
#include "vorix/smp.h"
#include "vorix/string.h"

extern "C" unsigned long profile_pc(regs_frame *regs);

oprofile_cpu_buffer op_cpu_buffer[NR_CPUS];
unsigned long oprofile_cpu_buffer_size;
unsigned long oprofile_backtrace_depth;

static bool op_log_sample(oprofile_cpu_buffer *cpu_buf, unsigned long pc, bool backtrace, int is_kernel,
			  unsigned long event, task_struct *task);

namespace {

ring_buffer *op_ring_buffer;
// Room for one sample and its code entry, per sample asked for.
constexpr unsigned long OP_BUFFER_FLAGS = 0;

// The space of a new entry with `size` data words; null when full.
op_sample *op_cpu_buffer_write_reserve(op_entry *entry, unsigned long size)
{
	entry->event = ring_buffer_lock_reserve(op_ring_buffer, sizeof(op_sample) + size * sizeof(entry->sample->data[0]));
	if (!entry->event)
		return nullptr;
	entry->sample = (op_sample *)ring_buffer_event_data(entry->event);
	entry->size = size;
	entry->data = entry->sample->data;
	return entry->sample;
}

int op_cpu_buffer_write_commit(op_entry *entry) { return ring_buffer_unlock_commit(op_ring_buffer, entry->event); }

int op_cpu_buffer_add_data(op_entry *entry, unsigned long val)
{
	if (!entry->size)
		return 0;
	*entry->data++ = val;
	entry->size--;
	return (int)entry->size;
}

// The code entry a sample needs first, if any: false when it could not
// be written.
bool op_add_code(oprofile_cpu_buffer *cpu_buf, bool backtrace, int is_kernel, task_struct *task)
{
	unsigned long flags = 0;
	if (backtrace)
		flags |= TRACE_BEGIN;
	is_kernel = !!is_kernel;
	if (cpu_buf->last_is_kernel != is_kernel) {
		flags |= KERNEL_CTX_SWITCH;
		if (is_kernel)
			flags |= IS_KERNEL;
	}
	if (cpu_buf->last_task != task)
		flags |= USER_CTX_SWITCH;
	if (!flags)
		return true;
	op_entry entry;
	unsigned long size = (flags & USER_CTX_SWITCH) ? 1 : 0;
	op_sample *s = op_cpu_buffer_write_reserve(&entry, size);
	if (!s)
		return false;
	s->eip = ESCAPE_CODE;
	s->event = flags;
	if (size)
		(void)op_cpu_buffer_add_data(&entry, (unsigned long)task);
	(void)op_cpu_buffer_write_commit(&entry);
	// Only a logged change is known to the reader: a dropped one is
	// tried again with the next sample.
	cpu_buf->last_is_kernel = is_kernel;
	cpu_buf->last_task = task;
	return true;
}

bool op_add_sample(unsigned long pc, unsigned long event)
{
	op_entry entry;
	op_sample *s = op_cpu_buffer_write_reserve(&entry, 0);
	if (!s)
		return false;
	s->eip = pc;
	s->event = event;
	(void)op_cpu_buffer_write_commit(&entry);
	return true;
}

oprofile_cpu_buffer *this_cpu_buffer(void) { return &op_cpu_buffer[raw_smp_processor_id()]; }

void oprofile_end_trace(oprofile_cpu_buffer *cpu_buf) { cpu_buf->tracing = 0; }

void add_sample_with_trace(unsigned long pc, regs_frame *regs, unsigned long event, int is_kernel,
			   void (*backtrace)(regs_frame *, unsigned int))
{
	oprofile_cpu_buffer *cpu_buf = this_cpu_buffer();
	unsigned long depth = oprofile_backtrace_depth;
	bool bt = depth && backtrace && regs;
	if (!op_log_sample(cpu_buf, pc, bt, is_kernel, event, get_current()))
		return;
	if (!bt)
		return;
	cpu_buf->tracing = 1;
	backtrace(regs, (unsigned int)depth);
	oprofile_end_trace(cpu_buf);
}

}  // namespace

// Set by the profiler core when the back end can walk stacks.
extern "C" {
void (*op_backtrace_fn)(regs_frame *regs, unsigned int depth);
}

extern "C" int alloc_cpu_buffers(void)
{
	unsigned long buffer_size = oprofile_cpu_buffer_size;
	// Twenty bytes a sample: a sample and a share of the code entries.
	unsigned long byte_size = buffer_size * 20;
	op_ring_buffer = __ring_buffer_alloc(byte_size, OP_BUFFER_FLAGS, nullptr);
	if (!op_ring_buffer)
		return -ENOMEM;
	for (int i = 0; i < NR_CPUS; i++) {
		oprofile_cpu_buffer *b = &op_cpu_buffer[i];
		b->last_task = nullptr;
		b->last_is_kernel = -1;
		b->tracing = 0;
		b->buffer_size = buffer_size;
		b->sample_received = 0;
		b->sample_lost_overflow = 0;
		b->backtrace_aborted = 0;
		b->sample_invalid_eip = 0;
		b->cpu = i;
	}
	return 0;
}

extern "C" void free_cpu_buffers(void)
{
	if (op_ring_buffer)
		ring_buffer_free(op_ring_buffer);
	op_ring_buffer = nullptr;
}

// A sample: the code entry it needs (mode, task, chain start) and the
// (pc, event) entry; false when it was dropped.
static bool op_log_sample(oprofile_cpu_buffer *cpu_buf, unsigned long pc, bool backtrace, int is_kernel,
			  unsigned long event, task_struct *task)
{
	cpu_buf->sample_received++;
	if (pc == ESCAPE_CODE) {
		cpu_buf->sample_invalid_eip++;
		return false;
	}
	if (!op_add_code(cpu_buf, backtrace, is_kernel, task) || !op_add_sample(pc, event)) {
		cpu_buf->sample_lost_overflow++;
		return false;
	}
	return true;
}

extern "C" bool op_cpu_buffer_read_entry(op_entry *entry, int cpu)
{
	u64 ts;
	entry->event = ring_buffer_consume(op_ring_buffer, cpu, &ts);
	if (!entry->event)
		return false;
	entry->sample = (op_sample *)ring_buffer_event_data(entry->event);
	entry->size = (ring_buffer_event_length(entry->event) - sizeof(op_sample)) / sizeof(entry->sample->data[0]);
	entry->data = entry->sample->data;
	return true;
}

extern "C" unsigned long op_cpu_buffer_entries(int cpu)
{
	return op_ring_buffer ? ring_buffer_entries_cpu(op_ring_buffer, cpu) : 0;
}

extern "C" void op_cpu_buffer_reset(int cpu)
{
	oprofile_cpu_buffer *b = &op_cpu_buffer[cpu];
	b->last_is_kernel = -1;
	b->last_task = nullptr;
}

extern "C" void oprofile_add_ext_sample(unsigned long pc, regs_frame *regs, unsigned long event, int is_kernel)
{
	add_sample_with_trace(pc, regs, event, is_kernel, op_backtrace_fn);
}

extern "C" void oprofile_add_sample(regs_frame *regs, unsigned long event)
{
	int is_kernel;
	unsigned long pc;
	if (regs) {
		is_kernel = !user_mode(regs);
		pc = profile_pc(regs);
	} else {
		is_kernel = 0;
		pc = ESCAPE_CODE;
	}
	add_sample_with_trace(pc, regs, event, is_kernel, op_backtrace_fn);
}

extern "C" void oprofile_add_pc(unsigned long pc, int is_kernel, unsigned long event)
{
	(void)op_log_sample(this_cpu_buffer(), pc, false, is_kernel, event, get_current());
}

extern "C" void oprofile_add_trace(unsigned long pc)
{
	oprofile_cpu_buffer *cpu_buf = this_cpu_buffer();
	if (!cpu_buf->tracing)
		return;
	// A broken chain is not worth keeping the rest of.
	if (pc == ESCAPE_CODE || !op_add_sample(pc, 0)) {
		cpu_buf->tracing = 0;
		cpu_buf->backtrace_aborted++;
	}
}

extern "C" int oprofile_syscall_trace_boundary(void)
{
	oprofile_cpu_buffer *cpu_buf = this_cpu_buffer();
	if (!cpu_buf->tracing)
		return 0;
	// The addresses that follow are the user stack's.
	cpu_buf->last_is_kernel = 1;
	if (!op_add_code(cpu_buf, false, 0, get_current())) {
		cpu_buf->tracing = 0;
		cpu_buf->sample_lost_overflow++;
		return 0;
	}
	return 1;
}

extern "C" void oprofile_write_reserve(op_entry *entry, regs_frame *regs, unsigned long pc, int code, int size)
{
	oprofile_cpu_buffer *cpu_buf = this_cpu_buffer();
	int is_kernel = regs ? !user_mode(regs) : 1;
	entry->event = nullptr;
	if (!op_add_code(cpu_buf, false, is_kernel, get_current()))
		goto fail;
	if (!op_cpu_buffer_write_reserve(entry, (unsigned long)size + 2))
		goto fail;
	entry->sample->eip = ESCAPE_CODE;
	entry->sample->event = 0;
	(void)op_cpu_buffer_add_data(entry, (unsigned long)code);
	(void)op_cpu_buffer_add_data(entry, pc);
	return;
fail:
	entry->event = nullptr;
	cpu_buf->sample_lost_overflow++;
}

extern "C" int oprofile_add_data(op_entry *entry, unsigned long val)
{
	if (!entry->event)
		return 0;
	return op_cpu_buffer_add_data(entry, val);
}

extern "C" int oprofile_add_data64(op_entry *entry, u64 val)
{
	if (!entry->event)
		return 0;
	if (entry->size < 1)
		return 0;
	return op_cpu_buffer_add_data(entry, (unsigned long)val);
}

extern "C" int oprofile_write_commit(op_entry *entry)
{
	if (!entry->event)
		return -EINVAL;
	return op_cpu_buffer_write_commit(entry);
}

extern "C" void oprofile_cpu_buffer_inc_smpl_lost(void) { this_cpu_buffer()->sample_lost_overflow++; }

extern "C" unsigned long oprofile_get_cpu_buffer_size(void) { return oprofile_cpu_buffer_size; }

// The sample input is what a back end built as a module calls.
EXPORT_SYMBOL_GPL(oprofile_add_ext_sample);
EXPORT_SYMBOL_GPL(oprofile_add_sample);
EXPORT_SYMBOL_GPL(oprofile_add_pc);
EXPORT_SYMBOL_GPL(oprofile_add_trace);
EXPORT_SYMBOL_GPL(oprofile_write_reserve);
EXPORT_SYMBOL_GPL(oprofile_add_data);
EXPORT_SYMBOL_GPL(oprofile_add_data64);
EXPORT_SYMBOL_GPL(oprofile_write_commit);
EXPORT_SYMBOL_GPL(oprofile_cpu_buffer_inc_smpl_lost);
EXPORT_SYMBOL_GPL(oprofile_get_cpu_buffer_size);
