/*
 * Polls its way through everything: delays spin on the TSC, and waits on the serial port, the PIT
 * and the ICR give up after a fixed number of reads. calibrate_tsc has to run before the first
 * udelay, which returns at once while tsc_per_ms is 0. The processors share one IDT that idt_init
 * fills, but each must run idt_load for itself. Output takes no lock, so two processors printing
 * together mix their characters.
 */
#pragma once
// What the emulator programs share: their types, port and TSC access, the
// serial console and its tiny printf, the exit, the TSC's rate against the
// PIT, the IDT over head.S's stubs, the ICR and the command-line words.

typedef unsigned char u8;
typedef unsigned short u16;
typedef unsigned int u32;
typedef unsigned long long u64;

#define LAPIC_BASE 0xfee00000u
#define APIC_ICR_LO 0x300
#define APIC_ICR_HI 0x310
#define ICR_BUSY (1u << 12)

// Field order is the stack from its low end: registers as PUSHA leaves them, vector and error
// code, then what the processor pushes.
struct frame {
	u32 edi, esi, ebp, esp, ebx, edx, ecx, eax;
	u32 vector, error;
	u32 eip, cs, eflags;
};

struct idt_gate {
	u16 off_lo, sel;
	u8 zero, type;
	u16 off_hi;
} __attribute__((packed));

extern char isr_stubs[];

static struct idt_gate idt[256] __attribute__((aligned(8)));
static struct {
	u16 limit;
	u32 base;
} __attribute__((packed)) idtr;
static u32 tsc_per_ms;

static inline void outb(u16 port, u8 v) { __asm__ volatile("outb %0, %1" : : "a"(v), "Nd"(port)); }
static inline u8 inb(u16 port)
{
	u8 v;
	__asm__ volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
	return v;
}
static inline void outl(u16 port, u32 v) { __asm__ volatile("outl %0, %1" : : "a"(v), "Nd"(port)); }
static inline u32 inl(u16 port)
{
	u32 v;
	__asm__ volatile("inl %1, %0" : "=a"(v) : "Nd"(port));
	return v;
}
static inline u64 rdtsc(void)
{
	u32 lo, hi;
	__asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi));
	return ((u64)hi << 32) | lo;
}
static inline void pause(void) { __asm__ volatile("pause" ::: "memory"); }
static inline u32 mmio_read(u32 a) { return *(volatile u32 *)a; }
static inline void mmio_write(u32 a, u32 v) { *(volatile u32 *)a = v; }
static inline u32 apic_read(u32 reg) { return mmio_read(LAPIC_BASE + reg); }
static inline void apic_write(u32 reg, u32 v) { mmio_write(LAPIC_BASE + reg, v); }

static inline void udelay(u32 us)
{
	// The product needs 64 bits: 10000 us at 1000000 ticks per ms is already 10^10.
	u64 end = rdtsc() + (u64)us * tsc_per_ms / 1000;
	while (rdtsc() < end)
		pause();
}

static inline void serial_init(void)
{
	outb(0x3f9, 0);
	// Bit 7 turns the next port into the divisor latch; 1 means 115200 baud, and writing 0x03
	// later closes the latch with 8N1 set.
	outb(0x3fb, 0x80);
	outb(0x3f8, 1);
	outb(0x3f9, 0);
	outb(0x3fb, 0x03);
	outb(0x3fa, 0xc7);
	outb(0x3fc, 0x03);
}

static inline void putc(char c)
{
	if (c == '\n')
		putc('\r');
	// Bounded, so a port that never reports its transmitter empty costs time but cannot hang the
	// run.
	for (int i = 0; i < 100000 && !(inb(0x3fd) & 0x20); i++)
		pause();
	outb(0x3f8, (u8)c);
}

static inline void puts(const char *s)
{
	while (*s)
		putc(*s++);
}

static inline void putu(u32 v)
{
	char b[11];
	int i = 0;
	do
		b[i++] = (char)('0' + v % 10);
	while (v /= 10);
	while (i)
		putc(b[--i]);
}

static inline void putx(u32 v, int width)
{
	for (int i = width - 1; i >= 0; i--)
		putc("0123456789abcdef"[(v >> (i * 4)) & 0xf]);
}

// A tiny printf: %u, %x, %08x, %02x, %s.
static inline void print(const char *f, ...)
{
	__builtin_va_list ap;
	__builtin_va_start(ap, f);
	for (; *f; f++) {
		if (*f != '%') {
			putc(*f);
			continue;
		}
		int width = 0;
		f++;
		while (*f >= '0' && *f <= '9')
			width = width * 10 + (*f++ - '0');
		switch (*f) {
		case 'u':
			putu(__builtin_va_arg(ap, u32));
			break;
		case 'x': {
			u32 v = __builtin_va_arg(ap, u32);
			// Without a width, count the digits needed: 0x1234 stops at 4, and 0 still prints one.
			if (!width)
				for (width = 1; width < 8 && (v >> (width * 4)); width++)
					;
			putx(v, width);
			break;
		}
		case 's':
			puts(__builtin_va_arg(ap, const char *));
			break;
		default:
			putc(*f);
		}
	}
	__builtin_va_end(ap);
}

static inline void __attribute__((noreturn)) finish(u8 code)
{
	// With isa-debug-exit here the emulator's exit status is (code << 1) | 1, so 0 gives 1 and 1
	// gives 3.
	outb(0xf4, code);
	// No exit device: a triple fault ends the run under -no-reboot.
	idtr.limit = 0;
	__asm__ volatile("lidt %0; int3" : : "m"(idtr));
	for (;;)
		__asm__ volatile("cli; hlt");
}

// The TSC's rate, counted against 10 ms of the PIT's channel 2.
static inline void calibrate_tsc(void)
{
	outb(0x61, (u8)((inb(0x61) & ~0x02) | 0x01));
	outb(0x43, 0xb0);		// channel 2, lobyte/hibyte, mode 0
	// 1193182 Hz for 10 ms is 11932 counts; at zero the channel's output rises, seen as bit 5 of
	// port 0x61.
	outb(0x42, 11932 & 0xff);
	outb(0x42, 11932 >> 8);
	u64 t0 = rdtsc();
	u32 spins = 0;
	while (!(inb(0x61) & 0x20) && ++spins < 100000000)
		;
	u64 t1 = rdtsc();
	tsc_per_ms = (u32)((t1 - t0) / 10);
	if (!tsc_per_ms)
		tsc_per_ms = 1000000;
}

static inline void idt_init(void)
{
	for (int v = 0; v < 256; v++) {
		// Stubs must lie exactly 16 bytes apart: vector 0x30 enters at isr_stubs + 0x300.
		u32 off = (u32)isr_stubs + (u32)v * 16;
		idt[v].off_lo = (u16)off;
		idt[v].sel = 0x08;
		idt[v].zero = 0;
		// A present ring 0 interrupt gate, which clears IF on entry.
		idt[v].type = 0x8e;
		idt[v].off_hi = (u16)(off >> 16);
	}
	idtr.limit = sizeof(idt) - 1;
	idtr.base = (u32)idt;
}

static inline void idt_load(void) { __asm__ volatile("lidt %0" : : "m"(idtr)); }

static inline int icr_send(u32 hi, u32 lo)
{
	// The destination goes first because writing the low half sends the IPI. A return of 0 means
	// it was sent, not that the target took it.
	apic_write(APIC_ICR_HI, hi);
	apic_write(APIC_ICR_LO, lo);
	for (u32 i = 0; i < 1000000; i++)
		if (!(apic_read(APIC_ICR_LO) & ICR_BUSY))
			return 0;
	return -1;
}

// What follows WORD where it starts a word of the command line, else 0.
static inline const char *find(const char *s, const char *word)
{
	// Only the start must fit a word: "pic=" skips the tail of "ioapic=bsp", while "n=" in "n=500"
	// returns "500".
	for (const char *w = s; w && *w; w++) {
		if (w != s && w[-1] != ' ')
			continue;
		const char *a = w, *b = word;
		while (*b && *a == *b)
			a++, b++;
		if (!*b)
			return a;
	}
	return 0;
}

static inline u32 parse_u(const char *s, u32 dflt)
{
	// Takes find's null directly; an explicit 0 is kept, not replaced by the default.
	if (!s || *s < '0' || *s > '9')
		return dflt;
	u32 v = 0;
	while (*s >= '0' && *s <= '9')
		v = v * 10 + (u32)(*s++ - '0');
	return v;
}
