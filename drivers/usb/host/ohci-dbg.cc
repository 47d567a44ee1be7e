// OHCI debug files (control and bulk lists, the interrupt tree, the
// registers) and the controller state dump in the log.
#include <stdarg.h>
#include "drivers/usb/host/hcd-debug.h"
#include "drivers/usb/host/ohci-priv.h"
#include "vorix/debugfs.h"
#include "vorix/errno.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"

// Turns the state of an OHCI controller into text, for three debugfs files and for the kernel log.
// Each fill function lays a dump_out over the snapshot's buffer, takes the controller's spinlock,
// prints through dbg_out and returns the length written. ohci_dump passes a null dump_out, so the
// same register printers write to the log instead. ohci_debug_init has to make the parent
// directory before ohci_create_debug_files can add a controller's own.
#define OHCI_PERIODCURRENT 0x1c
#define OHCI_ED_CONTROLCURRENT 0x24
#define OHCI_ED_BULKCURRENT 0x2c
#define OHCI_DONEHEAD 0x30
#define OHCI_FMREMAINING 0x38

static dentry *ohci_debug_root;

// Where dump lines go: a buffer when next is set, else the log.
struct dump_out {
	char *next;
	// Bytes left, counting the one for the terminating NUL. A value of 1 means full.
	size_t size;
};

static void __printf(2, 3) dbg_out(dump_out *out, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	if (out && out->next) {
		// vscnprintf returns the characters stored without the NUL, so the next call overwrites
		// that NUL and size cannot fall below 1. With size 1 it stores no character and returns 0:
		// a 4096-byte buffer holds at most 4095 characters of text.
		int n = vscnprintf(out->next, out->size, fmt, args);
		out->next += n;
		out->size -= (size_t)n;
	} else {
		// A log line longer than 159 characters is cut.
		char line[160];
		(void)vscnprintf(line, sizeof(line), fmt, args);
		printk(KERN_DEBUG "ohci_hcd: %s", line);
	}
	va_end(args);
}

static void ohci_dump_intr_mask(dump_out *out, const char *label, u32 mask)
{
	dbg_out(out, "%s 0x%08x%s%s%s%s%s%s%s%s%s\n", label, mask, (mask & OHCI_INTR_MIE) ? " MIE" : "",
		(mask & OHCI_INTR_OC) ? " OC" : "", (mask & OHCI_INTR_RHSC) ? " RHSC" : "",
		(mask & OHCI_INTR_FNO) ? " FNO" : "", (mask & OHCI_INTR_UE) ? " UE" : "",
		(mask & OHCI_INTR_RD) ? " RD" : "", (mask & OHCI_INTR_SF) ? " SF" : "",
		(mask & OHCI_INTR_WDH) ? " WDH" : "", (mask & OHCI_INTR_SO) ? " SO" : "");
}

static void maybe_print_eds(dump_out *out, const char *label, u32 value)
{
	// Zero in these registers means no descriptor, so the line is left out.
	if (value)
		dbg_out(out, "%s %08x\n", label, value);
}

static void ohci_dump_status(ohci_hcd *o, dump_out *out)
{
	static const char *const hcfs[] = {"reset", "resume", "operational", "suspend"};
	u32 rev = ohci_readl(o, OHCI_REVISION);
	dbg_out(out, "OHCI %d.%d, %s legacy support registers\n", (rev >> 4) & 3, rev & 0xf, "NO");
	u32 c = ohci_readl(o, OHCI_CONTROL);
	// HCFS is bits 6 and 7, used as an index into hcfs: 0x080 gives 2, "operational". CBSR is
	// printed as stored, so 3 stands for four control EDs per bulk ED.
	dbg_out(out, "control 0x%03x%s%s%s HCFS=%s%s%s%s%s CBSR=%d\n", c, (c & (1 << 10)) ? " RWE" : "",
		(c & (1 << 9)) ? " RWC" : "", (c & OHCI_CTRL_IR) ? " IR" : "", hcfs[(c >> 6) & 3],
		(c & OHCI_CTRL_BLE) ? " BLE" : "", (c & OHCI_CTRL_CLE) ? " CLE" : "", (c & OHCI_CTRL_IE) ? " IE" : "",
		(c & OHCI_CTRL_PLE) ? " PLE" : "", c & 3);
	u32 cs = ohci_readl(o, OHCI_CMDSTATUS);
	dbg_out(out, "cmdstatus 0x%05x SOC=%d%s%s%s%s\n", cs, (cs >> 16) & 3, (cs & OHCI_OCR) ? " OCR" : "",
		(cs & OHCI_BLF) ? " BLF" : "", (cs & OHCI_CLF) ? " CLF" : "", (cs & OHCI_HCR) ? " HCR" : "");
	ohci_dump_intr_mask(out, "intrstatus", ohci_readl(o, OHCI_INTRSTATUS));
	ohci_dump_intr_mask(out, "intrenable", ohci_readl(o, OHCI_INTRENABLE));
	maybe_print_eds(out, "ed_periodcurrent", ohci_readl(o, OHCI_PERIODCURRENT));
	maybe_print_eds(out, "ed_controlhead", ohci_readl(o, OHCI_ED_CONTROLHEAD));
	maybe_print_eds(out, "ed_controlcurrent", ohci_readl(o, OHCI_ED_CONTROLCURRENT));
	maybe_print_eds(out, "ed_bulkhead", ohci_readl(o, OHCI_ED_BULKHEAD));
	maybe_print_eds(out, "ed_bulkcurrent", ohci_readl(o, OHCI_ED_BULKCURRENT));
	maybe_print_eds(out, "donehead", ohci_readl(o, OHCI_DONEHEAD));
}

static void ohci_dump_root_ports(ohci_hcd *o, dump_out *out)
{
	u32 a = roothub_a(o);
	// A read of all ones means the controller no longer answers. roothub_a has already marked it
	// halted, and the other registers would read the same.
	if (a == ~0u)
		return;
	dbg_out(out, "roothub.a %08x POTPGT=%d%s%s%s%s%s NDP=%d(%d)\n", a, RH_A_POTPGT(a),
		(a & (1 << 12)) ? " NOCP" : "", (a & (1 << 11)) ? " OCPM" : "", (a & (1 << 10)) ? " DT" : "",
		(a & RH_A_NPS) ? " NPS" : "", (a & RH_A_PSM) ? " PSM" : "", a & RH_A_NDP, o->num_ports);
	u32 b = ohci_readl(o, OHCI_RH_B);
	dbg_out(out, "roothub.b %08x PPCM=%04x DR=%04x\n", b, b >> 16, b & 0xffff);
	u32 st = ohci_readl(o, OHCI_RH_STATUS);
	dbg_out(out, "roothub.status %08x%s%s%s%s%s%s\n", st, (st & (1u << 31)) ? " CRWE" : "",
		(st & (1 << 17)) ? " OCIC" : "", (st & (1 << 16)) ? " LPSC" : "", (st & (1 << 15)) ? " DRWE" : "",
		(st & 2) ? " OCI" : "", (st & 1) ? " LPS" : "");
	for (unsigned int i = 0; i < o->num_ports; i++) {
		u32 v = roothub_portstatus(o, i);
		dbg_out(out, "roothub.portstatus [%d] 0x%08x%s%s%s%s%s%s%s%s%s%s%s%s\n", i, v,
			(v & RH_PS_PRSC) ? " PRSC" : "", (v & RH_PS_OCIC) ? " OCIC" : "", (v & RH_PS_PSSC) ? " PSSC" : "",
			(v & RH_PS_PESC) ? " PESC" : "", (v & RH_PS_CSC) ? " CSC" : "", (v & RH_PS_LSDA) ? " LSDA" : "",
			(v & RH_PS_PPS) ? " PPS" : "", (v & RH_PS_PRS) ? " PRS" : "", (v & RH_PS_POCI) ? " POCI" : "",
			(v & RH_PS_PSS) ? " PSS" : "", (v & RH_PS_PES) ? " PES" : "", (v & RH_PS_CCS) ? " CCS" : "");
	}
}

void ohci_dump(ohci_hcd *o)
{
	printk(KERN_DEBUG "ohci_hcd %s: OHCI controller state\n", dev_name(o->hcd->self.controller));
	ohci_dump_status(o, nullptr);
	// The pointer is null before ohci_init allocates the HCCA and after ohci_stop frees it.
	if (o->hcca)
		printk(KERN_DEBUG "ohci_hcd: hcca frame #%04x\n", o->hcca->frame_no & 0xffff);
	ohci_dump_root_ports(o, nullptr);
}

// Counts by walking the list, so the caller must hold the controller's lock, as
// fill_periodic_buffer does.
static unsigned int ed_qlen(const ohci_ed *ed)
{
	unsigned int n = 0;
	const ohci_td *td;
	list_for_each_entry(td, &ed->td_list, td_list)
		n++;
	return n;
}

static void show_list(ohci_hcd *, dump_out *out, ohci_ed *ed)
{
	static const char *const pids[] = {"setup", "out", "in", "(?)"};
	// The controller structure keeps the tail of each list, so the walk goes back to the head
	// first and then prints forward. A null tail, an empty list, prints nothing.
	while (ed && ed->ed_prev)
		ed = ed->ed_prev;
	for (; ed && out->size > 1; ed = ed->ed_next) {
		u32 info = ed->hwINFO, head = ed->hwHeadP;
		dbg_out(out, "ed/%p %cs dev%d ep%d%s max %d %08x%s%s %s", ed, (info & ED_LOWSPEED) ? 'l' : 'f',
			info & 0x7f, (info >> 7) & 0xf, (info & (1 << 12)) ? "in" : "out", (info >> 16) & 0x3ff, info,
			(info & ED_SKIP) ? " s" : "", (head & ED_H) ? " H" : "", (head & ED_C) ? "DATA1" : "DATA0");
		ohci_td *td;
		list_for_each_entry(td, &ed->td_list, td_list) {
			// hwCBP is the next byte to transfer and hwBE the last one, so be + 1 - cbp bytes
			// remain: 0x1000 and 0x103f give 64. A zero cbp means nothing is left to transfer and
			// would make the subtraction meaningless.
			u32 tinfo = td->hwINFO, cbp = td->hwCBP, be = td->hwBE;
			dbg_out(out, "\n\ttd %p %s %d cc=%x urb %p (%08x)", td, pids[(tinfo >> 19) & 3],
				cbp ? (int)(be + 1 - cbp) : 0, TD_CC_GET(tinfo), td->urb, tinfo);
		}
		dbg_out(out, "\n");
	}
}

static int fill_async_buffer(debug_snapshot *snap) __requires(snap->mutex_)
{
	auto *o = (ohci_hcd *)snap->owner;
	dump_out out = {snap->text, snap->capacity};
	*out.next = 0;
	unsigned long flags;
	spin_lock_irqsave(&o->lock, flags);
	show_list(o, &out, o->ed_controltail);
	show_list(o, &out, o->ed_bulktail);
	spin_unlock_irqrestore(&o->lock, flags);
	// The length without the NUL: a capacity of 4096 with 3996 bytes left gives 100.
	return (int)(snap->capacity - out.size);
}

#define DBG_SCHED_LIMIT 64

static int fill_periodic_buffer(debug_snapshot *snap) __requires(snap->mutex_)
{
	auto *o = (ohci_hcd *)snap->owner;
	// Holds the EDs already described, because several periodic slots can lead into the same
	// chain. It is allocated before the spinlock is taken. On failure the result is 0, an empty
	// read, and debug_output calls this function again at the next one.
	auto **seen = (ohci_ed **)kmalloc(DBG_SCHED_LIMIT * sizeof(ohci_ed *), GFP_ATOMIC);
	if (!seen)
		return 0;
	unsigned int seen_count = 0;
	dump_out out = {snap->text, snap->capacity};
	dbg_out(&out, "size = %d\n", NUM_INTS);
	unsigned long flags;
	spin_lock_irqsave(&o->lock, flags);
	for (unsigned int i = 0; i < NUM_INTS && out.size > 1; i++) {
		ohci_ed *ed = o->tree.periodic[i];
		if (!ed)
			continue;
		dbg_out(&out, "%2d [%3d]:", i, o->tree.load[i]);
		for (; ed; ed = ed->ed_next) {
			dbg_out(&out, " ed%d/%p", ed->interval, ed);
			unsigned int k;
			for (k = 0; k < seen_count && seen[k] != ed; k++)
				;
			// An ED met before has just been named on this line. Its details and the rest of its
			// chain were printed with an earlier slot, so the walk ends here.
			if (k < seen_count)
				break;
			u32 info = ed->hwINFO;
			dbg_out(&out, " (%cs dev%d ep%d%s-%s qlen %u max %d %08x%s%s)", (info & ED_LOWSPEED) ? 'l' : 'f',
				info & 0x7f, (info >> 7) & 0xf, (info & (1 << 12)) ? "in" : "out",
				(info & ED_ISO) ? "iso" : "int", ed_qlen(ed), (info >> 16) & 0x3ff, info,
				(info & ED_SKIP) ? " K" : "", (ed->hwHeadP & ED_H) ? " H" : "");
			// Once 64 EDs are remembered, further ones are still printed, but in full each time
			// they are met.
			if (seen_count < DBG_SCHED_LIMIT)
				seen[seen_count++] = ed;
		}
		dbg_out(&out, "\n");
	}
	spin_unlock_irqrestore(&o->lock, flags);
	kfree(seen);
	return (int)(snap->capacity - out.size);
}

static int fill_registers_buffer(debug_snapshot *snap) __requires(snap->mutex_)
{
	auto *o = (ohci_hcd *)snap->owner;
	usb_hcd *hcd = o->hcd;
	device *dev = hcd->self.controller;
	dump_out out = {snap->text, snap->capacity};
	unsigned long flags;
	spin_lock_irqsave(&o->lock, flags);
	dbg_out(&out, "bus %s, device %s\n%s\n%s\n", dev->bus ? dev->bus->name : "", dev_name(dev), hcd->product_desc,
		"ohci_hcd");
	// ohci_pci_suspend clears this flag under the same lock, so the registers stay accessible for
	// the whole dump once the test has passed.
	if (!test_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->flags)) {
		dbg_out(&out, "SUSPENDED (no register access)\n");
		goto done;
	}
	ohci_dump_status(o, &out);
	if (o->hcca)
		dbg_out(&out, "hcca frame 0x%04x\n", o->hcca->frame_no & 0xffff);
	{
		// The enclosing block keeps fi and fr out of scope at done: C++ forbids a goto that jumps
		// past their initialisation.
		u32 fi = ohci_readl(o, OHCI_FMINTERVAL);
		dbg_out(&out, "fmintvl 0x%08x %sFSMPS=0x%04x FI=0x%04x\n", fi, (fi & (1u << 31)) ? "FIT " : "",
			(fi >> 16) & 0x7fff, fi & 0xffff);
		u32 fr = ohci_readl(o, OHCI_FMREMAINING);
		dbg_out(&out, "fmremaining 0x%08x %sFR=0x%04x\n", fr, (fr & (1u << 31)) ? "FRT " : "", fr & 0x3fff);
		dbg_out(&out, "periodicstart 0x%04x\n", ohci_readl(o, OHCI_PERIODICSTART) & 0x3fff);
		dbg_out(&out, "lsthresh 0x%04x\n", ohci_readl(o, OHCI_LSTHRESH) & 0x3fff);
		dbg_out(&out, "hub poll timer %s\n", hcd->poll_rh ? "ON" : "off");
	}
	ohci_dump_root_ports(o, &out);
done:
	spin_unlock_irqrestore(&o->lock, flags);
	return (int)(snap->capacity - out.size);
}


int ohci_debug_init(void)
{
	if (!ohci_debug_root)
		ohci_debug_root = debugfs_create_dir("ohci", usb_host_debug_root());
	return ohci_debug_root ? 0 : -ENOENT;
}

void ohci_debug_exit(void)
{
	debugfs_remove(ohci_debug_root);
	// Null makes ohci_create_debug_files do nothing, and lets a later ohci_debug_init make the
	// directory again.
	ohci_debug_root = nullptr;
}

void ohci_create_debug_files(ohci_hcd *o)
{
	// Debug files are optional. Without the parent directory, or when their creation fails, the
	// caller gets no error and bring-up goes on.
	if (!ohci_debug_root)
		return;
	o->debug_dir = create_hcd_debug_files(ohci_debug_root, o->hcd->self.bus_name, o,
					    &debug_snapshot_fops<fill_async_buffer, 4096>,
					    &debug_snapshot_fops<fill_periodic_buffer, 4096>,
					    &debug_snapshot_fops<fill_registers_buffer, 4096>);
	if (o->debug_dir)
		printk(KERN_DEBUG "ohci_hcd %s: created debug files\n", dev_name(o->hcd->self.controller));
}

void ohci_remove_debug_files(ohci_hcd *o)
{
	debugfs_remove_recursive(o->debug_dir);
	o->debug_dir = nullptr;
}
