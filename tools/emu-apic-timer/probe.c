/* Bare program, no kernel of the project in it: every processor runs its
 * local APIC timer in one-shot mode (re-armed from the handler after the EOI,
 * as a tickless kernel does), sends fixed IPIs to the others and halts with
 * interrupts on between them; the boot processor takes the others offline
 * and back (INIT, start-up IPIs) over and over. A processor whose tick count
 * stands still for a second is stopped with an NMI that prints its ISR and
 * IRR. Output on port 0xe9; the end through isa-debug-exit (0 = no stall). */
typedef unsigned int u32;

#define APIC 0xfee00000u
#define HPET 0xfed00000u
#define R(a) (*(volatile u32 *)(a))
#define TIMER_VEC 0xef
#define IPI_VEC 0xfb
#define NCPU 8

extern char tramp_start[], tramp_end[];

struct pcpu {
	volatile u32 ticks, ipis, spurious, nmis, others;
	volatile u32 state; /* 0 down, 1 running, 2 asked to go down */
	volatile u32 last_vec;
	u32 rnd;
};
static struct pcpu pc[NCPU];
static volatile u32 ncpus_up;
static u32 hpet_ticks_per_us;
static volatile u32 print_lock;

static inline void outb(unsigned short port, unsigned char v) { __asm__ volatile("outb %0, %1" ::"a"(v), "Nd"(port)); }
static void putc_(char c) { outb(0xe9, c); }
static void puts_(const char *s) { while (*s) putc_(*s++); }
static void puthex(u32 v) { for (int i = 28; i >= 0; i -= 4) putc_("0123456789abcdef"[(v >> i) & 15]); }
static void putdec(u32 v) { char b[12]; int n = 0; do b[n++] = '0' + v % 10; while (v /= 10); while (n) putc_(b[--n]); }
static void lock(void) { while (__sync_lock_test_and_set(&print_lock, 1)) __asm__ volatile("pause"); }
static void unlock(void) { __sync_lock_release(&print_lock); }
static u32 my_id(void) { return R(APIC + 0x20) >> 24; }
/* The counter's low word wraps after 42 s at 100 MHz: runs stay shorter. */
static u32 now_us(void) { return R(HPET + 0xf0) / hpet_ticks_per_us; }
static void delay_us(u32 us) { u32 t = now_us(); while (now_us() - t < us) __asm__ volatile("pause"); }
static u32 rnd(struct pcpu *p) { p->rnd = p->rnd * 1103515245u + 12345u; return p->rnd >> 8; }
static void finish(int code) { outb(0xf4, (unsigned char)code); for (;;) __asm__ volatile("cli; hlt"); }

static void dump_self(const char *why)
{
	u32 id = my_id();
	lock();
	puts_(why); puts_(" cpu "); putdec(id);
	puts_(" ticks "); putdec(pc[id].ticks); puts_(" ipis "); putdec(pc[id].ipis);
	puts_(" last "); puthex(pc[id].last_vec);
	puts_("\n  ISR");
	for (int i = 7; i >= 0; i--) { putc_(' '); puthex(R(APIC + 0x100 + i * 0x10)); }
	puts_("\n  IRR");
	for (int i = 7; i >= 0; i--) { putc_(' '); puthex(R(APIC + 0x200 + i * 0x10)); }
	puts_("\n  TPR "); puthex(R(APIC + 0x80)); puts_(" PPR "); puthex(R(APIC + 0xa0));
	puts_(" LVTT "); puthex(R(APIC + 0x320)); puts_(" TMICT "); puthex(R(APIC + 0x380));
	puts_(" TMCCT "); puthex(R(APIC + 0x390)); puts_(" SVR "); puthex(R(APIC + 0xf0));
	putc_('\n');
	unlock();
}

static void arm_timer(struct pcpu *p) { R(APIC + 0x380) = 2000 + (rnd(p) & 0x7fff); }

void isr(u32 vec)
{
	u32 id = my_id();
	struct pcpu *p = &pc[id];
	p->last_vec = vec;
	if (vec == TIMER_VEC) {
		R(APIC + 0xb0) = 0;
		p->ticks++;
		if (p->state == 1)
			arm_timer(p);
	} else if (vec == IPI_VEC) {
		R(APIC + 0xb0) = 0;
		p->ipis++;
	} else if (vec == 0xff) {
		p->spurious++;
	} else if (vec == 2) {
		p->nmis++;
		dump_self("nmi");
	} else if (vec < 32) {
		lock(); puts_("exception "); putdec(vec); puts_(" on cpu "); putdec(id); putc_('\n'); unlock();
		finish(3);
	} else {
		R(APIC + 0xb0) = 0;
		p->others++;
	}
}

static void apic_on(struct pcpu *p)
{
	R(APIC + 0xf0) = 0x1ff;        /* enabled, spurious vector 255 */
	R(APIC + 0x80) = 0;            /* TPR */
	R(APIC + 0x350) = 0x10700;     /* LINT0 masked */
	R(APIC + 0x360) = 0x10400;     /* LINT1 masked */
	R(APIC + 0x370) = 0xfe;        /* error vector */
	R(APIC + 0x3e0) = 0x3;         /* divide by 16 */
	R(APIC + 0x320) = TIMER_VEC;   /* one-shot */
	p->state = 1;
	arm_timer(p);
}

static void send_ipi(u32 dest, u32 low)
{
	while (R(APIC + 0x300) & 0x1000)
		__asm__ volatile("pause");
	R(APIC + 0x310) = dest << 24;
	R(APIC + 0x300) = low;
}

static void run(u32 id, int is_bsp)
{
	struct pcpu *p = &pc[id];
	u32 n = 0;
	for (;;) {
		__asm__ volatile("cli");
		if (!is_bsp && p->state == 2) {
			/* Going down: the timer masked, then halted with interrupts off. */
			R(APIC + 0x320) = 0x10000 | TIMER_VEC;
			R(APIC + 0x380) = 0;
			__asm__ volatile("sti; nop; nop; cli");
			p->state = 0;
			for (;;)
				__asm__ volatile("hlt");
		}
		if ((++n & 3) == 0) {
			u32 d = rnd(p) % ncpus_up;
			if (d != id && pc[d].state == 1)
				send_ipi(d, IPI_VEC);
		}
		if (is_bsp)
			return;
		__asm__ volatile("sti; hlt");
	}
}

void ap_main(u32 id)
{
	pc[id].rnd = id * 7919 + 1;
	apic_on(&pc[id]);
	__sync_fetch_and_add(&ncpus_up, 1);
	run(id, 0);
}

static void start_ap(u32 id)
{
	send_ipi(id, 0x4500);          /* INIT */
	delay_us(10000);
	send_ipi(id, 0x4600 | 0x07);   /* start-up at 0x7000 */
	delay_us(200);
	send_ipi(id, 0x4600 | 0x07);
}

void bsp_main(void)
{
	u32 period_fs = R(HPET + 4);
	hpet_ticks_per_us = 1000000000u / period_fs;
	R(HPET + 0x10) |= 1;
	for (char *s = tramp_start, *d = (char *)0x7000; s < tramp_end; s++, d++)
		*d = *s;
	pc[0].rnd = 12345;
	apic_on(&pc[0]);
	ncpus_up = 1;
	u32 want = 0;
	for (u32 id = 1; id < NCPU; id++) {
		u32 before = ncpus_up;
		start_ap(id);
		u32 t = now_us();
		while (ncpus_up == before && now_us() - t < 200000)
			;
		if (ncpus_up == before)
			break;
		want = id;
	}
	u32 cpus = want + 1;
	lock(); puts_("probe: "); putdec(cpus); puts_(" processors up\n"); unlock();
	u32 seconds = 30, last[NCPU] = {0}, still[NCPU] = {0}, cycles = 0;
	u32 start = now_us(), tick = start, next_cycle = start + 300000;
	__asm__ volatile("sti");
	for (;;) {
		u32 t = now_us();
		if (t - start > seconds * 1000000u)
			break;
		run(0, 1);
		__asm__ volatile("sti; hlt");
		if (t - tick < 50000)
			continue;
		tick = t;
		for (u32 id = 0; id < cpus; id++) {
			if (pc[id].state != 1 || pc[id].ticks != last[id]) {
				last[id] = pc[id].ticks;
				still[id] = 0;
				continue;
			}
			if (++still[id] == 20) {
				lock(); puts_("probe: cpu "); putdec(id); puts_(" stalled at "); putdec(pc[id].ticks); puts_(" ticks\n"); unlock();
				if (id == 0)
					dump_self("self");
				else
					send_ipi(id, 0x400); /* NMI */
				delay_us(200000);
				finish(1);
			}
		}
		if (cpus > 1 && (int)(t - next_cycle) >= 0) {
			/* One processor down and back, as a hot-plug cycle. */
			u32 id = 1 + cycles % (cpus - 1);
			pc[id].state = 2;
			u32 w = now_us();
			while (pc[id].state != 0 && now_us() - w < 5000000)
				;
			if (pc[id].state != 0) {
				/* Only its own timer wakes it to see the request. */
				lock(); puts_("probe: cpu "); putdec(id); puts_(" did not go down\n"); unlock();
				send_ipi(id, 0x400);
				delay_us(200000);
				finish(2);
			}
			start_ap(id);
			w = now_us();
			while (pc[id].state != 1 && now_us() - w < 5000000)
				;
			if (pc[id].state != 1) {
				lock(); puts_("probe: cpu "); putdec(id); puts_(" did not come back\n"); unlock();
				finish(2);
			}
			cycles++;
			next_cycle = now_us() + 20000 + (rnd(&pc[0]) % 100000);
		}
	}
	lock(); puts_("probe: no stall in "); putdec(seconds); puts_(" s, ");
	for (u32 id = 0; id < cpus; id++) { putdec(pc[id].ticks); putc_(' '); }
	puts_("ticks, "); putdec(cycles); puts_(" down-and-up cycles\n"); unlock();
	finish(0);
}
