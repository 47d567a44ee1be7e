// lost-ipi: a freestanding two-processor program that shows the emulator
// leaving a fixed IPI in a halted processor's IRR, undelivered.
//
// The set-up is the IO-APIC NMI watchdog's: the PIT ticks at 1 kHz into
// the 8259A (IRQ0 unmasked, auto-EOI) and through IO-APIC pin 2 as a fixed
// interrupt; every processor's LINT0 is in NMI mode, so the 8259's output
// reaches each one as an NMI. The AP idles in STI; HLT counting the IPIs
// it takes. The BSP sends it N fixed IPIs, each after a varying pause,
// and waits for each with interrupts off. A processor halted with IF set,
// its APIC enabled, PPR 0 and the vector in IRR must take it; when one is
// not taken in a second, the AP reports its TPR, PPR, ISR and IRR from
// its next NMI.
//
// Command line (Multiboot): n=COUNT (default 3000); tpr-rewrite (the AP
// rewrites its TPR with its own value at the end of each NMI);
// ioapic=all|bsp|ap|off (where pin 2 sends the timer, default all,
// lowest priority); pic=on|off (the 8259's IRQ0 unmasked, default on);
// eoi-always (the timer's handler writes the APIC's EOI even for the
// 8259's vector, as the kernel's handler of that vector does).
//
// Exit: isa-debug-exit at 0xf4 with 0 (all delivered), 1 (lost) or
// 2 (set-up failed); a triple fault when that device is absent.

#include "emu.h"

#define IOAPIC_BASE 0xfec00000u

#define APIC_ID 0x20
#define APIC_TPR 0x80
#define APIC_PPR 0xa0
#define APIC_EOI 0xb0
#define APIC_LDR 0xd0
#define APIC_DFR 0xe0
#define APIC_SVR 0xf0
#define APIC_ISR 0x100
#define APIC_IRR 0x200
#define APIC_ESR 0x280
#define APIC_LVTT 0x320
#define APIC_LVTPC 0x340
#define APIC_LVT0 0x350
#define APIC_LVT1 0x360
#define APIC_LVTERR 0x370

#define LVT_MASKED (1u << 16)
#define DM_NMI (4u << 8)
#define DM_INIT (5u << 8)
#define DM_STARTUP (6u << 8)
#define ICR_ASSERT (1u << 14)

#define PIC_VECTOR 0x30		// the 8259's IRQ0, as the kernel sets it
#define TIMER_VECTOR 0x30	// IO-APIC pin 2: the same vector, as the kernel's IRQ0
#define IPI_VECTOR 0xfb		// the kernel's single-call vector
#define ERROR_VECTOR 0xfe
#define SPURIOUS_VECTOR 0xff

extern char tramp_start[], tramp_end[], ap_hlt_ret[];
extern void ap_idle(void);

static volatile u32 ap_alive, ap_ready;
static volatile u32 ap_ipis, ap_nmis, ap_pic, ap_pic_over_ipi, ap_timer, ap_spurious;
static volatile u32 bsp_nmis;
static volatile u32 report_req, report_done;
static int tpr_rewrite, eoi_always;

static void ioapic_write(u32 reg, u32 v)
{
	*(volatile u32 *)IOAPIC_BASE = reg;
	*(volatile u32 *)(IOAPIC_BASE + 0x10) = v;
}

// ---- Interrupts ----

static int is_ap(void) { return (apic_read(APIC_ID) >> 24) != 0; }

static void ap_report(struct frame *f)
{
	u32 tpr = apic_read(APIC_TPR), ppr = apic_read(APIC_PPR);
	u32 isr[8], irr[8];
	for (int w = 0; w < 8; w++) {
		isr[w] = apic_read(APIC_ISR + w * 0x10);
		irr[w] = apic_read(APIC_IRR + w * 0x10);
	}
	int halted = f->eip == (u32)ap_hlt_ret;
	print("lost-ipi: ap: at %08x (%s) eflags %08x (IF %u), SVR %x, LVT0 %08x\n", f->eip,
	      halted ? "after its HLT" : "not halted", f->eflags, (f->eflags >> 9) & 1,
	      apic_read(APIC_SVR), apic_read(APIC_LVT0));
	print("lost-ipi: ap: TPR %02x PPR %02x\n", tpr, ppr);
	print("lost-ipi: ap: ISR[7..0] %08x %08x %08x %08x %08x %08x %08x %08x\n", isr[7], isr[6], isr[5], isr[4],
	      isr[3], isr[2], isr[1], isr[0]);
	print("lost-ipi: ap: IRR[7..0] %08x %08x %08x %08x %08x %08x %08x %08x\n", irr[7], irr[6], irr[5], irr[4],
	      irr[3], irr[2], irr[1], irr[0]);
	print("lost-ipi: ap: vector %x %s in IRR\n", IPI_VECTOR,
	      (irr[IPI_VECTOR / 32] >> (IPI_VECTOR % 32)) & 1 ? "pending" : "not");
}

void isr_dispatch(struct frame *f)
{
	u32 v = f->vector;
	int ap = is_ap();
	if (v == 2) {
		if (!ap) {
			bsp_nmis++;
			return;
		}
		ap_nmis++;
		if (report_req && !report_done) {
			ap_report(f);
			report_done = 1;
		}
		// The kernel's work-around: the write (of the same value) makes the
		// APIC look at what is pending again.
		if (tpr_rewrite)
			apic_write(APIC_TPR, apic_read(APIC_TPR));
		return;
	}
	if (v == IPI_VECTOR) {
		if (ap)
			ap_ipis++;
		apic_write(APIC_EOI, 0);
		return;
	}
	if (v == TIMER_VECTOR) {
		// From the APIC when its ISR holds it, else the 8259's own vector.
		int from_apic = (apic_read(APIC_ISR + (v / 32) * 0x10) >> (v % 32)) & 1;
		if (ap) {
			if (from_apic) {
				ap_timer++;
			} else {
				// LINT0 is in NMI mode: this vector should never come.
				ap_pic++;
				if ((apic_read(APIC_IRR + (IPI_VECTOR / 32) * 0x10) >> (IPI_VECTOR % 32)) & 1)
					ap_pic_over_ipi++;
			}
		}
		if (from_apic || eoi_always)
			apic_write(APIC_EOI, 0);
		return;
	}
	if (v == SPURIOUS_VECTOR) {
		if (ap)
			ap_spurious++;
		return;
	}
	if (v == ERROR_VECTOR) {
		apic_write(APIC_ESR, 0);
		apic_write(APIC_EOI, 0);
		return;
	}
	if (v > PIC_VECTOR && v < PIC_VECTOR + 16)
		return;		// an 8259 line other than IRQ0 (auto-EOI)
	print("lost-ipi: unexpected vector %x on %s at %08x error %x\n", v, ap ? "ap" : "bsp", f->eip, f->error);
	finish(2);
}

// ---- Set-up ----

static void pic_init(int irq0_open)
{
	outb(0x21, 0xff);
	outb(0xa1, 0xff);
	outb(0x20, 0x11);
	outb(0x21, PIC_VECTOR);
	outb(0x21, 0x04);
	outb(0x21, 0x03);	// auto-EOI, as the watchdog's set-up has it
	outb(0xa0, 0x11);
	outb(0xa1, PIC_VECTOR + 8);
	outb(0xa1, 0x02);
	outb(0xa1, 0x01);
	udelay(100);
	outb(0x21, irq0_open ? 0xfe : 0xff);
	outb(0xa1, 0xff);
}

static void pit_init(void)
{
	outb(0x43, 0x34);	// channel 0, rate generator
	outb(0x40, 1193 & 0xff);
	outb(0x40, 1193 >> 8);
}

// Each processor's APIC: flat logical mode, TPR 0, LINT0 the watchdog's
// NMI line, LINT1 NMI on the BSP only.
static void lapic_init(int ap)
{
	apic_write(APIC_SVR, 0x100 | SPURIOUS_VECTOR);
	apic_write(APIC_DFR, 0xffffffff);
	apic_write(APIC_LDR, ap ? 0x02000000 : 0x01000000);
	apic_write(APIC_TPR, 0);
	apic_write(APIC_LVTT, LVT_MASKED);
	apic_write(APIC_LVTPC, LVT_MASKED | DM_NMI);
	apic_write(APIC_LVTERR, ERROR_VECTOR);
	apic_write(APIC_ESR, 0);
	apic_write(APIC_ESR, 0);
	apic_write(APIC_LVT1, ap ? LVT_MASKED | DM_NMI : DM_NMI);
	apic_write(APIC_LVT0, DM_NMI);
}

// IO-APIC pin 2 (the PIT's on this machine), edge, active high.
static void ioapic_timer(u32 dest_mask)
{
	for (u32 pin = 0; pin < 24; pin++) {
		ioapic_write(0x10 + pin * 2, LVT_MASKED);
		ioapic_write(0x11 + pin * 2, 0);
	}
	if (!dest_mask)
		return;
	ioapic_write(0x11 + 2 * 2, dest_mask << 24);
	ioapic_write(0x10 + 2 * 2, TIMER_VECTOR | (1u << 8) /* lowest priority */ | (1u << 11) /* logical */);
}

void ap_main(void)
{
	ap_alive = 1;
	idt_load();
	lapic_init(1);
	ap_ready = 1;
	ap_idle();
}

// ---- Command line ----

static int word_is(const char *s, const char *w)
{
	if (!s)
		return 0;
	while (*w && *s == *w)
		s++, w++;
	return !*w && (*s == 0 || *s == ' ');
}

void bsp_main(u32 magic, u32 *mbi)
{
	serial_init();
	const char *cmdline = "";
	if (magic == 0x2badb002 && (mbi[0] & 4) && mbi[4])
		cmdline = (const char *)mbi[4];
	tpr_rewrite = find(cmdline, "tpr-rewrite") != 0;
	eoi_always = find(cmdline, "eoi-always") != 0;
	u32 n = parse_u(find(cmdline, "n="), 3000);
	const char *io = find(cmdline, "ioapic=");
	u32 dest = 0x03;
	if (word_is(io, "bsp"))
		dest = 0x01;
	else if (word_is(io, "ap"))
		dest = 0x02;
	else if (word_is(io, "off"))
		dest = 0;
	int pic_open = !word_is(find(cmdline, "pic="), "off");
	print("lost-ipi: %u IPIs, %s, IO-APIC timer to %x, 8259 IRQ0 %s%s\n", n,
	      tpr_rewrite ? "TPR rewritten in each NMI" : "no TPR rewrite", dest, pic_open ? "open" : "masked",
	      eoi_always ? ", EOI after every timer vector" : "");

	idt_init();
	idt_load();
	calibrate_tsc();
	lapic_init(0);
	pic_init(pic_open);
	pit_init();
	ioapic_timer(dest);

	// INIT, then two start-up IPIs at the trampoline.
	u8 *t = (u8 *)0x8000;
	for (u32 i = 0; i < (u32)(tramp_end - tramp_start); i++)
		t[i] = (u8)tramp_start[i];
	if (icr_send(1u << 24, DM_INIT | ICR_ASSERT) < 0)
		goto stuck_icr;
	udelay(10000);
	for (int i = 0; i < 2 && !ap_alive; i++) {
		if (icr_send(1u << 24, DM_STARTUP | 0x08) < 0)
			goto stuck_icr;
		udelay(200);
	}
	u64 until = rdtsc() + (u64)tsc_per_ms * 2000;
	while (!ap_ready && rdtsc() < until)
		pause();
	if (!ap_ready) {
		print("lost-ipi: the AP did not start\n");
		finish(2);
	}

	// Let the ticks and their NMIs run for a while first.
	__asm__ volatile("sti");
	udelay(20000);
	if (pic_open && (!ap_nmis || !bsp_nmis)) {
		print("lost-ipi: no NMIs through LINT0 (bsp %u, ap %u)\n", bsp_nmis, ap_nmis);
		finish(2);
	}

	for (u32 i = 0; i < n; i++) {
		// A varying pause, interrupts on, so the calls meet the AP at
		// every point of its idle loop and of the tick.
		__asm__ volatile("sti");
		udelay(20 + (i * 37) % 400);
		__asm__ volatile("cli");
		if (icr_send(1u << 24, IPI_VECTOR | ICR_ASSERT) < 0)
			goto stuck_icr;
		// Waited for with interrupts off, as a rendezvous does.
		until = rdtsc() + (u64)tsc_per_ms * 1000;
		while (ap_ipis <= i && rdtsc() < until)
			pause();
		if (ap_ipis <= i) {
			u32 nmis0 = ap_nmis, pic0 = ap_pic, timer0 = ap_timer;
			print("lost-ipi: IPI %u not taken in 1 s\n", i + 1);
			report_req = 1;
			until = rdtsc() + (u64)tsc_per_ms * 500;
			while (!report_done && rdtsc() < until)
				pause();
			if (!report_done)
				print("lost-ipi: the AP took no NMI in 500 ms\n");
			udelay(100000);
			print("lost-ipi: ap: in the last 100+ ms NMIs %u -> %u, 8259 IRQ0 %u -> %u, "
			      "IO-APIC timer %u -> %u, IPIs %u\n",
			      nmis0, ap_nmis, pic0, ap_pic, timer0, ap_timer, ap_ipis);
			print("lost-ipi: ap: took the 8259's vector %u times, %u of them with vector %x pending\n",
			      ap_pic, ap_pic_over_ipi, IPI_VECTOR);
			print("lost-ipi: LOST after %u of %u\n", i, n);
			finish(1);
		}
	}
	print("lost-ipi: ap took %u NMIs, %u IO-APIC timer, %u spurious, and the 8259's vector %u times "
	      "(%u with vector %x pending)\n",
	      ap_nmis, ap_timer, ap_spurious, ap_pic, ap_pic_over_ipi, IPI_VECTOR);
	print("lost-ipi: all %u delivered\n", n);
	finish(0);

stuck_icr:
	print("lost-ipi: the ICR stayed busy\n");
	finish(2);
}
