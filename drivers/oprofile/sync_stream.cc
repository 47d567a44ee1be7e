// The event stream's encoding of one conversion pass.
#include "drivers/oprofile/sync_stream.h"

#include "vorix/oprofile.h"

namespace {

// Encodes one CPU's buffer entries as a flat run of words, passed one at a time to the sink in
// ops. op_sync_begin has to run first, because op_sync_entry works from the state it sets. An
// entry is either a control entry, which changes the mode, task or chain state, or a sample, which
// goes through add_sample. A cookie switch is written only when the cookie differs from
// last_cookie, so a reader of the stream must carry the current cookie forward.
void add(op_sync_pass *p, unsigned long w) { p->ops->add(p->priv, w); }

void add_cookie_switch(op_sync_pass *p, unsigned long cookie)
{
	add(p, ESCAPE_CODE);
	add(p, COOKIE_SWITCH_CODE);
	add(p, cookie);
}

// A user address as (cookie, offset), switching the cookie when it
// changes; false when the address cannot be placed.
bool add_us_sample(op_sync_pass *p, unsigned long pc, unsigned long event)
{
	unsigned long offset;
	unsigned long cookie = p->ops->lookup(p->priv, pc, &offset);
	if (cookie == INVALID_COOKIE) {
		p->ops->lost_no_mapping(p->priv);
		return false;
	}
	if (cookie != p->last_cookie) {
		add_cookie_switch(p, cookie);
		p->last_cookie = cookie;
	}
	add(p, offset);
	add(p, event);
	return true;
}

bool add_sample(op_sync_pass *p, unsigned long pc, unsigned long event)
{
	if (p->in_kernel) {
		add(p, pc);
		add(p, event);
		return true;
	}
	if (!p->ops->have_mm(p->priv)) {
		p->ops->lost_no_mm(p->priv);
		return false;
	}
	return add_us_sample(p, pc, event);
}

// An extended record: its code, its address (an offset when an address
// space is known), then the back end's words.
void add_data(op_sync_pass *p, const unsigned long *data, unsigned long n)
{
	if (n < 3)
		return;
	unsigned long code = data[0], pc = data[1], offset = pc;
	if (p->ops->have_mm(p->priv)) {
		unsigned long cookie = p->ops->lookup(p->priv, pc, &offset);
		// An address with no file behind it is written whole instead of as an offset.
		if (cookie == NO_COOKIE)
			offset = pc;
		if (cookie == INVALID_COOKIE) {
			p->ops->lost_no_mapping(p->priv);
			offset = pc;
		}
		if (cookie != p->last_cookie) {
			add_cookie_switch(p, cookie);
			p->last_cookie = cookie;
		}
	}
	add(p, ESCAPE_CODE);
	add(p, code);
	add(p, offset);
	for (unsigned long i = 2; i < n; i++)
		add(p, data[i]);
}

}  // namespace

void op_sync_begin(op_sync_pass *p, const op_sync_ops *ops, void *priv, int cpu)
{
	p->ops = ops;
	p->priv = priv;
	p->state = sync_state::buffer_start;
	p->in_kernel = false;
	// No cookie that add_us_sample accepts equals this value, so the first user sample it places
	// writes a cookie switch.
	p->last_cookie = INVALID_COOKIE;
	add(p, ESCAPE_CODE);
	add(p, CPU_SWITCH_CODE);
	add(p, (unsigned long)cpu);
}

void op_sync_entry(op_sync_pass *p, unsigned long eip, unsigned long event, const unsigned long *data,
		   unsigned long ndata)
{
	if (eip == ESCAPE_CODE) {
		unsigned long flags = event;
		if (flags & TRACE_BEGIN) {
			p->state = sync_state::bt_start;
			add(p, ESCAPE_CODE);
			add(p, TRACE_BEGIN_CODE);
		}
		if (flags & KERNEL_CTX_SWITCH) {
			p->in_kernel = (flags & IS_KERNEL) != 0;
			// Only the initial state advances here. A bt_start set just above by the same entry is
			// kept, and bt_ignore lasts until the next TRACE_BEGIN.
			if (p->state == sync_state::buffer_start)
				p->state = sync_state::sample_start;
			add(p, ESCAPE_CODE);
			add(p, p->in_kernel ? KERNEL_ENTER_SWITCH_CODE : KERNEL_EXIT_SWITCH_CODE);
		}
		if ((flags & USER_CTX_SWITCH) && ndata) {
			op_task_info info = {};
			p->ops->task_switch(p->priv, data[0], &info);
			// The task word is used up, so add_data below sees only the extended record, if one
			// follows.
			data++, ndata--;
			add(p, ESCAPE_CODE);
			add(p, CTX_SWITCH_CODE);
			add(p, info.pid);
			add(p, info.cookie);
			add(p, ESCAPE_CODE);
			add(p, CTX_TGID_CODE);
			add(p, info.tgid);
		}
		if (ndata)
			add_data(p, data, ndata);
		return;
	}
	if (p->state == sync_state::buffer_start || p->state == sync_state::bt_ignore)
		return;
	if (add_sample(p, eip, event))
		return;
	// Only a chain is dropped after a failure; in sample_start a failed sample costs just itself.
	if (p->state == sync_state::bt_start) {
		p->state = sync_state::bt_ignore;
		p->ops->bt_lost_no_mapping(p->priv);
	}
}
