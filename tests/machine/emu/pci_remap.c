// pci-remap: a freestanding multiprocessor program that does to the
// emulator what the kernel's boot does while its PCI root bridge is
// scanned, with no kernel code in it.
//
// Why this exists: a few boots in some thousands under the emulator (TCG,
// q35, 2 and 4 processors) ended with the emulator itself dying of
// SIGSEGV just after the other processors were up, while the boot
// processor enumerated bus 0. Then the other processors idle (HLT with
// interrupts on, a local-APIC timer ticking) and the boot processor reads
// configuration space through 0xcf8/0xcfc and MMCONFIG, sizes each BAR
// (all ones written and the old value put back, decoding off meanwhile),
// which makes the emulator rebuild its memory map while the other
// processors' threads run, and probes the TPM's page at 0xfed40000, which
// the machine leaves unassigned. This program does only that, over and
// over; pci_remap.py boots it many times and counts the emulator's deaths.
//
// It dies the same way in a few boots in a hundred (300 walks each): an
// AP's access to its own local APIC, nearly always the timer's EOI write,
// is dispatched to a null memory region while the BSP's BAR or command
// write has the memory map rebuilt. With nosize (no map change) or tick=0
// (the APs touch no device) it does not die; the TPM probe and the
// emulator's logging play no part.
//
// Command line (Multiboot): cpus=N (processors, default 2; must match
// -smp); rounds=N (walks of bus 0, default 300); busy=MASK (the APs, by
// APIC ID bit, that copy memory between halts instead of only halting,
// default 4); tick=US (each processor's APIC timer period, default 1000;
// 0 masks the timer, so that the APs touch no device at all);
// nosize (no BAR sizing: configuration space only read, the memory map
// never changes); notpm (no TPM probe).
//
// Exit: isa-debug-exit at 0xf4 with 0 (every round done, BARs intact),
// 1 (a BAR not restored) or 2 (set-up failed).

#include "emu.h"

#define TPM_BASE 0xfed40000u

#define APIC_ID 0x20
#define APIC_TPR 0x80
#define APIC_EOI 0xb0
#define APIC_SVR 0xf0
#define APIC_ESR 0x280
#define APIC_LVTT 0x320
#define APIC_LVT0 0x350
#define APIC_LVT1 0x360
#define APIC_LVTERR 0x370
#define APIC_TICR 0x380
#define APIC_TDCR 0x3e0

#define LVT_MASKED (1u << 16)
#define LVT_PERIODIC (1u << 17)
#define DM_INIT (5u << 8)
#define DM_STARTUP (6u << 8)
#define ICR_ASSERT (1u << 14)

#define TIMER_VECTOR 0xef
#define ERROR_VECTOR 0xfe
#define SPURIOUS_VECTOR 0xff

#define MAX_CPUS 8

extern char tramp_start[], tramp_end[];
extern u32 ap_stack_ptr;
extern void ap_idle(void);


static u8 ap_stacks[MAX_CPUS][8192] __attribute__((aligned(16)));
static u32 copy_buf[MAX_CPUS][4096];
static volatile u32 ap_alive, ap_ready;
static volatile u32 ticks[MAX_CPUS], copies[MAX_CPUS];
static u32 tsc_per_ms, timer_count, busy_mask;
static int no_size, no_tpm;
static u32 mmcfg_base;


// ---- Interrupts ----

static u32 cpu_id(void) { return (apic_read(APIC_ID) >> 24) & (MAX_CPUS - 1); }

void isr_dispatch(struct frame *f)
{
	u32 v = f->vector;
	if (v == TIMER_VECTOR) {
		ticks[cpu_id()]++;
		apic_write(APIC_EOI, 0);
		return;
	}
	if (v == SPURIOUS_VECTOR)
		return;
	if (v == ERROR_VECTOR) {
		apic_write(APIC_ESR, 0);
		apic_write(APIC_EOI, 0);
		return;
	}
	if (v >= 0x20 && v < 0x30)
		return;		// the 8259's, masked but possibly latched before
	print("pci-remap: unexpected vector %x on cpu %u at %08x error %x\n", v, cpu_id(), f->eip, f->error);
	finish(2);
}

// Each processor's APIC as an idle kernel has it: enabled, TPR 0, its
// timer periodic.
static void lapic_init(int bsp)
{
	apic_write(APIC_SVR, 0x100 | SPURIOUS_VECTOR);
	apic_write(APIC_TPR, 0);
	apic_write(APIC_LVTERR, ERROR_VECTOR);
	apic_write(APIC_ESR, 0);
	apic_write(APIC_ESR, 0);
	apic_write(APIC_LVT0, LVT_MASKED);
	apic_write(APIC_LVT1, bsp ? (4u << 8) : LVT_MASKED);
	apic_write(APIC_TDCR, 0x3);	// divide by 16
	apic_write(APIC_LVTT, timer_count ? LVT_PERIODIC | TIMER_VECTOR : LVT_MASKED);
	apic_write(APIC_TICR, timer_count);
}

// A busy AP: memory traffic between halts, as a processor that runs a
// little work between idle periods.
static void __attribute__((noreturn)) ap_busy(u32 id)
{
	u32 *b = copy_buf[id];
	for (u32 n = 0;; n++) {
		__asm__ volatile("sti");
		for (u32 i = 0; i < 4096; i++)
			b[i] = b[(i * 97) & 4095] + i + n;
		copies[id]++;
		if ((n & 7) == 7 && timer_count)
			__asm__ volatile("sti; hlt");
	}
}

void ap_main(void)
{
	u32 id = cpu_id();
	idt_load();
	lapic_init(0);
	ap_alive = 1;
	ap_ready = 1;
	if (busy_mask & (1u << id))
		ap_busy(id);
	ap_idle();
}

// ---- PCI ----

static u32 cf8_read(u32 dev, u32 fn, u32 off)
{
	outl(0xcf8, 0x80000000u | (dev << 11) | (fn << 8) | (off & 0xfc));
	return inl(0xcfc);
}

static void cf8_write(u32 dev, u32 fn, u32 off, u32 v)
{
	outl(0xcf8, 0x80000000u | (dev << 11) | (fn << 8) | (off & 0xfc));
	outl(0xcfc, v);
}

static u32 mm_addr(u32 dev, u32 fn, u32 off) { return mmcfg_base + (dev << 15) + (fn << 12) + off; }

// Through either way in, by the round's parity: an OS uses both.
static int use_mm;
static u32 cfg_read(u32 dev, u32 fn, u32 off)
{
	return use_mm ? mmio_read(mm_addr(dev, fn, off)) : cf8_read(dev, fn, off);
}
static void cfg_write(u32 dev, u32 fn, u32 off, u32 v)
{
	if (use_mm)
		mmio_write(mm_addr(dev, fn, off), v);
	else
		cf8_write(dev, fn, off, v);
}

static u32 bars_sized, bad_restores, sink;

// Size one BAR register with decoding off, then put it back.
static void size_reg(u32 dev, u32 fn, u32 off, u32 ones)
{
	u32 old = cfg_read(dev, fn, off);
	cfg_write(dev, fn, off, ones);
	sink += cfg_read(dev, fn, off);
	cfg_write(dev, fn, off, old);
	u32 now = cfg_read(dev, fn, off);
	if (now != old) {
		print("pci-remap: %02x.%u offset %x: %08x written back, %08x read\n", dev, fn, off, old, now);
		bad_restores++;
	}
}

static void size_bars(u32 dev, u32 fn, u32 type)
{
	u32 cmd = cfg_read(dev, fn, 0x04) & 0xffff;
	cfg_write(dev, fn, 0x04, cmd & ~3u);
	u32 nbars = type == 0 ? 6 : type == 1 ? 2 : 0;
	for (u32 i = 0; i < nbars; i++) {
		u32 off = 0x10 + i * 4;
		u32 v = cfg_read(dev, fn, off);
		size_reg(dev, fn, off, 0xffffffff);
		bars_sized++;
		if (!(v & 1) && ((v >> 1) & 3) == 2 && i + 1 < nbars) {
			size_reg(dev, fn, off + 4, 0xffffffff);
			i++;
		}
	}
	u32 rom = type == 0 ? 0x30 : type == 1 ? 0x38 : 0;
	if (rom)
		size_reg(dev, fn, rom, 0xfffff800);
	cfg_write(dev, fn, 0x04, cmd);
}

static void walk_bus0(void)
{
	for (u32 dev = 0; dev < 32; dev++) {
		for (u32 fn = 0; fn < 8; fn++) {
			u32 id = cf8_read(dev, fn, 0);
			if ((id & 0xffff) == 0xffff) {
				if (fn == 0)
					break;
				continue;
			}
			// The header both ways, the extended space through MMCONFIG.
			for (u32 off = 0; off < 256; off += 4)
				sink += cf8_read(dev, fn, off);
			for (u32 off = 0; off < 4096; off += 4)
				sink += mmio_read(mm_addr(dev, fn, off));
			u32 hdr = (cf8_read(dev, fn, 0x0c) >> 16) & 0xff;
			if (!no_size)
				size_bars(dev, fn, hdr & 0x7f);
			if (fn == 0 && !(hdr & 0x80))
				break;
		}
	}
}

// The TPM's interface registers as a driver's probe reads them, and a
// read in each page of its range.
static void probe_tpm(void)
{
	static const u32 regs[] = { 0x0, 0x8, 0xc, 0x14, 0x18, 0x1c, 0x24, 0xf00, 0xf04 };
	for (u32 i = 0; i < sizeof(regs) / sizeof(regs[0]); i++)
		sink += mmio_read(TPM_BASE + regs[i]);
	for (u32 off = 0x1000; off < 0x10000; off += 0x1000)
		sink += mmio_read(TPM_BASE + off + 0x1c);
}

// ---- Command line ----

void bsp_main(u32 magic, u32 *mbi)
{
	serial_init();
	const char *cmdline = "";
	if (magic == 0x2badb002 && (mbi[0] & 4) && mbi[4])
		cmdline = (const char *)mbi[4];
	u32 cpus = parse_u(find(cmdline, "cpus="), 2);
	u32 rounds = parse_u(find(cmdline, "rounds="), 300);
	busy_mask = parse_u(find(cmdline, "busy="), 4);
	u32 tick_us = parse_u(find(cmdline, "tick="), 1000);
	no_size = find(cmdline, "nosize") != 0;
	no_tpm = find(cmdline, "notpm") != 0;
	if (cpus < 1 || cpus > MAX_CPUS) {
		print("pci-remap: bad command line\n");
		finish(2);
	}
	// The emulator's APIC timer counts at 1 GHz before the divider.
	timer_count = tick_us * 1000 / 16;

	// MMCONFIG where the firmware put it (the host bridge's PCIEXBAR).
	u32 pciexbar = cf8_read(0, 0, 0x60);
	if (!(pciexbar & 1)) {
		print("pci-remap: MMCONFIG not enabled (PCIEXBAR %08x)\n", pciexbar);
		finish(2);
	}
	mmcfg_base = pciexbar & 0xf0000000u;
	print("pci-remap: %u processors, %u rounds, busy APs %x, tick %u us, MMCONFIG at %08x%s%s\n", cpus, rounds,
	      busy_mask, tick_us, mmcfg_base, no_size ? ", no BAR sizing" : "", no_tpm ? ", no TPM probe" : "");

	idt_init();
	idt_load();
	calibrate_tsc();
	outb(0x21, 0xff);
	outb(0xa1, 0xff);
	lapic_init(1);

	u8 *t = (u8 *)0x8000;
	for (u32 i = 0; i < (u32)(tramp_end - tramp_start); i++)
		t[i] = (u8)tramp_start[i];
	for (u32 id = 1; id < cpus; id++) {
		ap_alive = 0;
		ap_ready = 0;
		ap_stack_ptr = (u32)&ap_stacks[id][sizeof(ap_stacks[id])];
		if (icr_send(id << 24, DM_INIT | ICR_ASSERT) < 0)
			goto stuck_icr;
		udelay(10000);
		for (int i = 0; i < 2 && !ap_alive; i++) {
			if (icr_send(id << 24, DM_STARTUP | 0x08) < 0)
				goto stuck_icr;
			udelay(200);
		}
		u64 until = rdtsc() + (u64)tsc_per_ms * 2000;
		while (!ap_ready && rdtsc() < until)
			pause();
		if (!ap_ready) {
			print("pci-remap: AP %u did not start\n", id);
			finish(2);
		}
	}
	print("pci-remap: %u processors up\n", cpus);

	__asm__ volatile("sti");
	for (u32 r = 0; r < rounds; r++) {
		use_mm = r & 1;
		walk_bus0();
		if (!no_tpm)
			probe_tpm();
		if ((r + 1) % 100 == 0)
			print("pci-remap: round %u\n", r + 1);
	}
	__asm__ volatile("cli");
	print("pci-remap: ticks");
	for (u32 id = 0; id < cpus; id++)
		print(" %u", ticks[id]);
	print(", %u BARs sized, %u not restored\n", bars_sized, bad_restores);
	if (bad_restores) {
		print("pci-remap: FAILED\n");
		finish(1);
	}
	print("pci-remap: all %u rounds done\n", rounds);
	finish(0);

stuck_icr:
	print("pci-remap: the ICR stayed busy\n");
	finish(2);
}
