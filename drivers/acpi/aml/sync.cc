// AML mutexes and events, and the delivery of Notify to its handlers.
#include "drivers/acpi/aml/exec.h"
#include "vorix/printk.h"
#include "vorix/slab.h"

// Waits in steps of a millisecond with the interpreter released, so that
// the holder can run; 0xFFFF waits for ever.
template <typename Ready>
static bool wait_until(u16 timeout, Ready ready) __interpreter_held
{
	for (u32 waited = 0; !ready(); waited++) {
		if (timeout != 0xFFFF && waited >= timeout)
			return false;
		acpi_ex_exit_interpreter();
		acpi_os_sleep(1);
		acpi_ex_enter_interpreter();
	}
	return true;
}

acpi_status mutex_acquire(frame *f, aml_object *m, u16 timeout, bool *timed_out) __interpreter_held
{
	walk *w = f->w;
	*timed_out = false;
	if (m->mutex.owner == w->thread) {
		m->mutex.depth++;
		return AE_OK;
	}
	// Levels only go up: taking a lower one while holding a higher is how
	// two methods deadlock each other.
	if (w->held && m->mutex.sync < w->held->mutex.sync) {
		char what[96];
		snprintf(what, sizeof(what), "Cannot acquire a mutex of sync level %u while holding level %u",
			 m->mutex.sync, w->held->mutex.sync);
		aml_print_error(f, what, AE_AML_MUTEX_ORDER);
		return AE_AML_MUTEX_ORDER;
	}
	if (!wait_until(timeout, [m]() __interpreter_held { return m->mutex.owner == nullptr; })) {
		*timed_out = true;
		return AE_OK;
	}
	m->mutex.owner = w->thread;
	m->mutex.depth = 1;
	m->mutex.next_held = w->held;
	w->held = m;
	return AE_OK;
}

acpi_status mutex_release(frame *f, aml_object *m)
{
	walk *w = f->w;
	if (m->mutex.owner != w->thread) {
		aml_print_error(f, "Cannot release a mutex this thread does not hold", AE_AML_NOT_OWNER);
		return AE_AML_NOT_OWNER;
	}
	if (m->mutex.depth > 1) {
		m->mutex.depth--;
		return AE_OK;
	}
	if (w->held != m && m->mutex.sync < w->held->mutex.sync) {
		aml_print_error(f, "Mutexes released out of order", AE_AML_MUTEX_ORDER);
		return AE_AML_MUTEX_ORDER;
	}
	aml_object **link = &w->held;
	while (*link && *link != m)
		link = &(*link)->mutex.next_held;
	if (!*link)
		return AE_AML_NOT_OWNER;
	*link = m->mutex.next_held;
	m->mutex.next_held = nullptr;
	m->mutex.owner = nullptr;
	m->mutex.depth = 0;
	return AE_OK;
}

// A walk that ends still holding mutexes gives them up: nobody else could.
void release_all_mutexes(walk *w)
{
	while (aml_object *m = w->held) {
		w->held = m->mutex.next_held;
		m->mutex.next_held = nullptr;
		m->mutex.owner = nullptr;
		m->mutex.depth = 0;
	}
}

acpi_status event_wait(frame *, aml_object *e, u16 timeout, bool *timed_out) __interpreter_held
{
	*timed_out = !wait_until(timeout, [e]() __interpreter_held { return e->event.count > 0; });
	if (!*timed_out)
		e->event.count--;
	return AE_OK;
}

aml_notify_handler *aml_global_notify[2];

struct notify_work {
	aml_notify_fn fn;
	void *context;
	aml_node *node;
	u32 value;
};

static void run_notify(void *p)
{
	auto *w = (notify_work *)p;
	// Handlers compare handles: the root is known to them by its own one.
	acpi_handle h = w->node == &aml_root ? ACPI_ROOT_OBJECT : (acpi_handle)w->node;
	w->fn(h, w->value, w->context);
	kfree(w);
}

static void queue_notify(aml_notify_handler *h, aml_node *node, u32 value)
{
	auto *w = (notify_work *)kmalloc(sizeof(notify_work), GFP_ATOMIC);
	if (!w)
		return;
	*w = {h->fn, h->context, node, value};
	if (ACPI_FAILURE(acpi_os_execute(1, run_notify, w)))
		kfree(w);
}

void aml_dispatch_notify(aml_node *node, u32 value)
{
	u32 kind = value < 0x80 ? 1 : 2;
	if (aml_notify_handler *g = aml_global_notify[kind - 1])
		queue_notify(g, node, value);
	for (aml_notify_handler *h = node->notify; h; h = h->next)
		if (h->kind & kind)
			queue_notify(h, node, value);
}
