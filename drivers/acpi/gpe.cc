// General-purpose events: the FADT's two GPE register blocks, a handler
// or a \_GPE._Lxx/_Exx method per event, and their dispatch from the SCI.
#include "acpi/acpi_gpe.h"
#include "drivers/acpi/aml/aml.h"
#include "drivers/acpi/internal.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"

#define PREFIX "ACPI: "
#define ACPI_MAX_GPES 256

struct gpe_event {
	acpi_event_handler handler;
	void *context;
	aml_node *method;
	u8 type;	/* ACPI_GPE_TYPE_* */
	u8 edge;
	u8 enabled;
	u8 wake_enabled;
};

struct gpe_block {
	u32 address;	/* status registers, then as many enable registers */
	u32 regs;
	u32 base;	/* number of its first event */
};

static gpe_block gpe_blocks[2];
static gpe_event gpe_events[ACPI_MAX_GPES];
extern "C" {
u32 acpi_current_gpe_count;
}

static gpe_event *gpe_of(acpi_handle device, u32 number)
{
	if (device || number >= acpi_current_gpe_count)
		return nullptr;
	for (const gpe_block &b : gpe_blocks)
		if (b.regs && number >= b.base && number < b.base + b.regs * 8)
			return &gpe_events[number];
	return nullptr;
}

static const gpe_block *block_of(u32 number)
{
	for (const gpe_block &b : gpe_blocks)
		if (b.regs && number >= b.base && number < b.base + b.regs * 8)
			return &b;
	return nullptr;
}

static u32 status_port(u32 n)
{
	const gpe_block *b = block_of(n);
	return b->address + (n - b->base) / 8;
}
static u32 enable_port(u32 n) { return status_port(n) + block_of(n)->regs; }
static u32 bit_of(u32 n) { return 1u << ((n - block_of(n)->base) % 8); }

static void write_enable(u32 n, bool on)
{
	u32 v = 0;
	acpi_os_read_port(enable_port(n), &v, 8);
	v = on ? v | bit_of(n) : v & ~bit_of(n);
	acpi_os_write_port(enable_port(n), v & 0xFF, 8);
}

static void clear_status(u32 n) { acpi_os_write_port(status_port(n), bit_of(n), 8); }

extern "C" {
acpi_status acpi_install_gpe_handler(acpi_handle device, u32 number, u32 type, acpi_event_handler handler,
				     void *context)
{
	gpe_event *e = gpe_of(device, number);
	if (!e || !handler || type > ACPI_GPE_EDGE_TRIGGERED + 1)
		return AE_BAD_PARAMETER;
	if (e->handler)
		return AE_ALREADY_EXISTS;
	// A handler takes over from the firmware's method; the event stays
	// disabled until its owner enables it.
	write_enable(number, false);
	e->enabled = 0;
	e->handler = handler;
	e->context = context;
	e->edge = type == ACPI_GPE_EDGE_TRIGGERED;
	return AE_OK;
}

acpi_status acpi_remove_gpe_handler(acpi_handle device, u32 number, acpi_event_handler handler)
{
	gpe_event *e = gpe_of(device, number);
	if (!e || !handler)
		return AE_BAD_PARAMETER;
	if (e->handler != handler)
		return AE_NOT_EXIST;
	write_enable(number, false);
	e->enabled = 0;
	e->handler = nullptr;
	e->context = nullptr;
	return AE_OK;
}

acpi_status acpi_set_gpe_type(acpi_handle device, u32 number, u8 type)
{
	gpe_event *e = gpe_of(device, number);
	if (!e || !type || (type & ~ACPI_GPE_TYPE_WAKE_RUN))
		return AE_BAD_PARAMETER;
	if (e->type == type)
		return AE_OK;
	// A new type starts disabled: its owner enables it for the new use.
	write_enable(number, false);
	e->enabled = 0;
	e->type = type;
	return AE_OK;
}

acpi_status acpi_enable_gpe(acpi_handle device, u32 number)
{
	gpe_event *e = gpe_of(device, number);
	if (!e)
		return AE_BAD_PARAMETER;
	if (e->type & ACPI_GPE_TYPE_WAKE)
		e->wake_enabled = 1;
	if (e->type & ACPI_GPE_TYPE_RUNTIME || !e->type) {
		clear_status(number);
		write_enable(number, true);
		e->enabled = 1;
	}
	return AE_OK;
}

acpi_status acpi_disable_gpe(acpi_handle device, u32 number)
{
	gpe_event *e = gpe_of(device, number);
	if (!e)
		return AE_BAD_PARAMETER;
	write_enable(number, false);
	e->enabled = 0;
	e->wake_enabled = 0;
	return AE_OK;
}

acpi_status acpi_clear_gpe(acpi_handle device, u32 number, u32)
{
	if (!gpe_of(device, number))
		return AE_BAD_PARAMETER;
	clear_status(number);
	return AE_OK;
}

acpi_status acpi_get_gpe_status(acpi_handle device, u32 number, u32, u32 *status)
{
	gpe_event *e = gpe_of(device, number);
	if (!e || !status)
		return AE_BAD_PARAMETER;
	u32 s = 0, v = 0;
	acpi_os_read_port(enable_port(number), &v, 8);
	if (v & bit_of(number))
		s |= ACPI_EVENT_FLAG_ENABLED;
	if (e->wake_enabled)
		s |= ACPI_EVENT_FLAG_WAKE_ENABLED;
	acpi_os_read_port(status_port(number), &v, 8);
	if (v & bit_of(number))
		s |= ACPI_EVENT_FLAG_SET;
	if (e->handler || e->method)
		s |= ACPI_EVENT_FLAG_HANDLE;
	*status = s;
	return AE_OK;
}

// The FADT's blocks have no device of their own.
acpi_status acpi_get_gpe_device(u32 index, acpi_handle *device)
{
	if (!device)
		return AE_BAD_PARAMETER;
	if (index >= acpi_current_gpe_count || !block_of(index))
		return AE_NOT_EXIST;
	*device = nullptr;
	return AE_OK;
}

acpi_status acpi_disable_all_gpes(void)
{
	for (const gpe_block &b : gpe_blocks)
		for (u32 r = 0; r < b.regs; r++) {
			acpi_os_write_port(b.address + b.regs + r, 0, 8);
			acpi_os_write_port(b.address + r, 0xFF, 8);
		}
	for (u32 n = 0; n < acpi_current_gpe_count; n++)
		gpe_events[n].enabled = gpe_events[n].wake_enabled = 0;
	return AE_OK;
}
}

static int hex_digit(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

// _Lxx and _Exx under \_GPE: level and edge events the firmware handles.
static void find_methods(void)
{
	aml_node *scope = aml_node_lookup(&aml_root, "\\_GPE");
	for (aml_node *n = scope ? scope->child : nullptr; n; n = n->peer) {
		char name[4];
		memcpy(name, &n->name, 4);
		if (n->type != ACPI_TYPE_METHOD || name[0] != '_' || (name[1] != 'L' && name[1] != 'E'))
			continue;
		int hi = hex_digit(name[2]), lo = hex_digit(name[3]);
		if (hi < 0 || lo < 0 || !gpe_of(nullptr, (u32)(hi * 16 + lo)))
			continue;
		gpe_event &e = gpe_events[hi * 16 + lo];
		e.method = n;
		e.edge = name[1] == 'E';
		e.type = ACPI_GPE_TYPE_RUNTIME;
	}
}

// Devices name their wake event in _PRW; with wake GPEs left disabled at
// run time such an event is not enabled as a run-time one.
static acpi_status mark_wake(acpi_handle h, u32, void *, void **)
{
	aml_node *prw = aml_node_child((aml_node *)h, 0x5752505F /* _PRW */);
	if (!prw)
		return AE_OK;
	aml_object *v = nullptr;
	acpi_ex_enter_interpreter();
	acpi_status st = aml_evaluate(prw, nullptr, 0, &v);
	acpi_ex_exit_interpreter();
	if (ACPI_SUCCESS(st) && v && v->type == ACPI_TYPE_PACKAGE && v->package.count >= 2) {
		aml_object *g = v->package.elems[0];
		if (g && g->type == ACPI_TYPE_INTEGER && gpe_of(nullptr, (u32)g->integer))
			gpe_events[g->integer].type = ACPI_GPE_TYPE_WAKE;
	}
	aml_put(v);
	return AE_OK;
}

extern "C" acpi_status acpi_ev_gpe_initialize(void)
{
	const acpi_table_fadt &f = acpi_gbl_FADT;
	memset(gpe_blocks, 0, sizeof(gpe_blocks));
	memset(gpe_events, 0, sizeof(gpe_events));
	acpi_current_gpe_count = 0;
	acpi_generic_address g0 = fadt_block(f.xgpe0_block, f.gpe0_block);
	acpi_generic_address g1 = fadt_block(f.xgpe1_block, f.gpe1_block);
	if (g0.address && g0.space_id == ACPI_ADR_SPACE_SYSTEM_IO && f.gpe0_block_length >= 2)
		gpe_blocks[0] = {(u32)g0.address, f.gpe0_block_length / 2u, 0};
	if (g1.address && g1.space_id == ACPI_ADR_SPACE_SYSTEM_IO && f.gpe1_block_length >= 2) {
		u32 regs = f.gpe1_block_length / 2u;
		if (f.gpe1_base < gpe_blocks[0].regs * 8)
			printk(KERN_ERR PREFIX "GPE0 block overlaps the GPE1 block\n");
		else
			gpe_blocks[1] = {(u32)g1.address, regs, f.gpe1_base};
	}
	for (const gpe_block &b : gpe_blocks)
		if (b.regs && b.base + b.regs * 8 > acpi_current_gpe_count)
			acpi_current_gpe_count = b.base + b.regs * 8;
	if (acpi_current_gpe_count > ACPI_MAX_GPES) {
		printk(KERN_ERR PREFIX "Too many GPEs (%u), using %u\n", acpi_current_gpe_count, ACPI_MAX_GPES);
		acpi_current_gpe_count = ACPI_MAX_GPES;
		for (gpe_block &b : gpe_blocks)
			if (b.base + b.regs * 8 > ACPI_MAX_GPES)
				b.regs = b.base < ACPI_MAX_GPES ? (ACPI_MAX_GPES - b.base) / 8 : 0;
	}
	acpi_disable_all_gpes();
	find_methods();
	if (acpi_gbl_leave_wake_gpes_disabled)
		acpi_walk_namespace(ACPI_TYPE_DEVICE, ACPI_ROOT_OBJECT, ACPI_UINT32_MAX, mark_wake, nullptr, nullptr);
	for (u32 n = 0; n < acpi_current_gpe_count; n++)
		if (gpe_events[n].method && gpe_events[n].type == ACPI_GPE_TYPE_RUNTIME)
			acpi_enable_gpe(nullptr, n);
	return AE_OK;
}

static void run_method(void *context)
{
	u32 n = (u32)(unsigned long)context;
	gpe_event &e = gpe_events[n];
	if (e.method) {
		aml_object *r = nullptr;
		acpi_ex_enter_interpreter();
		acpi_status st = aml_evaluate(e.method, nullptr, 0, &r);
		acpi_ex_exit_interpreter();
		aml_put(r);
		if (ACPI_FAILURE(st))
			acpi_exception("gpe", 0, st, "while evaluating GPE method [%02X]", n);
	}
	if (!e.edge)
		clear_status(n);
	if (e.type & ACPI_GPE_TYPE_RUNTIME) {
		write_enable(n, true);
		e.enabled = 1;
	}
}

static u32 dispatch(u32 n)
{
	gpe_event &e = gpe_events[n];
	acpi_os_gpe_count(n);
	if (e.handler) {
		if (e.edge)
			clear_status(n);
		u32 r = e.handler(e.context);
		if (!e.edge)
			clear_status(n);
		return r ? ACPI_INTERRUPT_HANDLED : ACPI_INTERRUPT_NOT_HANDLED;
	}
	// The method runs in a thread: the event stays masked until it is done.
	write_enable(n, false);
	e.enabled = 0;
	if (e.method) {
		if (e.edge)
			clear_status(n);
		if (ACPI_FAILURE(acpi_os_execute(0, run_method, (void *)(unsigned long)n)))
			printk(KERN_ERR PREFIX "Unable to queue handler for GPE[%02X], disabling event\n", n);
		return ACPI_INTERRUPT_HANDLED;
	}
	printk(KERN_ERR PREFIX "No handler or method for GPE[%02X], disabling event\n", n);
	clear_status(n);
	return ACPI_INTERRUPT_HANDLED;
}

extern "C" u32 acpi_ev_gpe_detect(void)
{
	u32 handled = ACPI_INTERRUPT_NOT_HANDLED;
	for (const gpe_block &b : gpe_blocks)
		for (u32 r = 0; r < b.regs; r++) {
			u32 sts = 0, en = 0;
			acpi_os_read_port(b.address + r, &sts, 8);
			acpi_os_read_port(b.address + b.regs + r, &en, 8);
			u32 set = sts & en & 0xFF;
			for (u32 bit = 0; set; bit++, set >>= 1)
				if (set & 1)
					handled |= dispatch(b.base + r * 8 + bit);
		}
	return handled;
}
