// A hostile unprivileged 32-bit program against the 32-bit doors: SYSENTER
// executed by hand, whatever the processor makes of it, also with the
// nested-task flag set and on an unmapped stack; and a 16-bit stack segment
// of its own, whose high word of ESP the kernel must not fill from its own
// stack, and which it may make unusable while it is in use. Every attempt
// runs in a child as an unprivileged user; each ends served or with a
// signal and the kernel stays up. Pid 1 reports and ends the run.
#include "sys32.h"

typedef unsigned int u32;

#define UNPRIVILEGED 1000
#define SIGILL 4
#define SIGSEGV 11

static int vendor_is_intel(void)
{
	u32 a = 0, b, c, d;
	__asm__ volatile("cpuid" : "+a"(a), "=b"(b), "=c"(c), "=d"(d));
	return b == 0x756e6547 && d == 0x49656e69 && c == 0x6c65746e;	/* "GenuineIntel" */
}

// Runs fn in an unprivileged child; returns its wait status.
static int child_status(int (*fn)(void))
{
	long pid = sys(__NR_fork);
	if (pid == 0) {
		if (sys(__NR_setgid32, UNPRIVILEGED) || sys(__NR_setuid32, UNPRIVILEGED))
			sys(__NR_exit, 99);
		sys(__NR_exit, fn());
	}
	int st = -1;
	if (pid < 0 || sys(__NR_waitpid, pid, &st, 0) != pid)
		return -1;
	return st;
}

// getpid by SYSENTER the way the vDSO's entry does it; SYSEXIT comes back
// to the vDSO's return stub, which pops the three words and returns here.
static int raw_sysenter(void)
{
	long r;
	__asm__ volatile("call 1f\n\t"
			 "jmp 2f\n"
			 "1:\tpush %%ecx\n\t"
			 "push %%edx\n\t"
			 "push %%ebp\n\t"
			 "mov %%esp, %%ebp\n\t"
			 "sysenter\n"
			 "2:"
			 : "=a"(r)
			 : "a"(__NR_getpid)
			 : "ecx", "edx", "memory");
	return r == sys(__NR_getpid) ? 0 : 1;
}

// The same with the nested-task flag set by the program: SYSENTER leaves
// it in the processor's flags, where the kernel's own IRET would fault on
// it. The call is served and the flag comes back to the program.
__attribute__((used)) static volatile u32 nt_flags_after;
static int raw_sysenter_nt(void)
{
	long r;
	__asm__ volatile("pushf\n\t"
			 "orl $0x4000, (%%esp)\n\t"
			 "popf\n\t"
			 "call 1f\n\t"
			 "jmp 2f\n"
			 "1:\tpush %%ecx\n\t"
			 "push %%edx\n\t"
			 "push %%ebp\n\t"
			 "mov %%esp, %%ebp\n\t"
			 "sysenter\n"
			 "2:\tpushf\n\t"
			 "pop %%ecx\n\t"
			 "mov %%ecx, nt_flags_after\n\t"
			 "pushf\n\t"
			 "andl $~0x4000, (%%esp)\n\t"
			 "popf"
			 : "=a"(r)
			 : "a"(__NR_getpid)
			 : "ecx", "edx", "memory");
	if (r != sys(__NR_getpid))
		return 1;
	return nt_flags_after & 0x4000 ? 0 : 2;
}

// SYSENTER with EBP, the stack and the sixth argument's address, unmapped:
// the call fails with -EFAULT without running (a write into a pipe that
// stays empty), and the return to that stack ends in SIGSEGV, where a
// tracer reads the result.
static int bad_stack_pipe[2];
static int sysenter_bad_stack_result(void)
{
	long pid = sys(__NR_fork);
	if (pid == 0) {
		sys(__NR_ptrace, 0, 0, 0, 0);
		sys(__NR_kill, sys(__NR_getpid), 19);
		__asm__ volatile("push %%ebp\n\t"
				 "mov $0xfffff000, %%ebp\n\t"
				 "sysenter\n\t"
				 "pop %%ebp"
				 :
				 : "a"(__NR_write), "b"(bad_stack_pipe[1]), "c"("x"), "d"(1)
				 : "memory");
		sys(__NR_exit, 5);
	}
	int st = 0;
	u32 regs[17] = {0};
	sys(__NR_waitpid, pid, &st, 0);
	sys(__NR_ptrace, 7 /* PTRACE_CONT */, pid, 0, 0);
	sys(__NR_waitpid, pid, &st, 0);
	int segv = (st & 0xff) == 0x7f && ((st >> 8) & 0xff) == SIGSEGV;
	sys(__NR_ptrace, 12 /* PTRACE_GETREGS */, pid, 0, regs);
	sys(__NR_kill, pid, 9);
	sys(__NR_waitpid, pid, &st, 0);
	return segv ? (int)regs[6] : 0;
}

// A 16-bit data segment over a small stack of its own: LDT entry 0,
// selector 7.
static unsigned char stack16[4096] __attribute__((aligned(4096)));
static int set_stack16(void)
{
	struct {
		u32 entry_number, base_addr, limit, flags;
	} desc = {0, (u32)stack16, sizeof(stack16) - 1, 0};
	return (int)sys(__NR_modify_ldt, 1, &desc, sizeof(desc));
}

__attribute__((used)) static volatile u32 saved_esp, esp_after_call, esp_spinning, esp_after_fault;
// Untouched until the 16-bit stack is in use: writing it faults.
__attribute__((used)) static unsigned char fresh_page[4096] __attribute__((aligned(4096)));

// On the 16-bit stack, through the three ways back from the kernel: a
// system call (which returns by IRET), timer interrupts during a spin, and
// a page fault. ESP must read back as set each time.
static int esp_high_word(void)
{
	if (set_stack16())
		return 2;
	__asm__ volatile("push %%ebp\n\t"
			 "mov %%esp, saved_esp\n\t"
			 "mov $7, %%eax\n\t"
			 "mov %%eax, %%ss\n\t"
			 "mov $0xff0, %%esp\n\t"
			 "mov %[getpid], %%eax\n\t"
			 "int $0x80\n\t"
			 "mov %%esp, esp_after_call\n\t"
			 "mov $0xff0, %%esp\n\t"
			 "xor %%edx, %%edx\n\t"
			 "mov $20000000, %%ecx\n"
			 "1:\tor %%esp, %%edx\n\t"
			 "dec %%ecx\n\t"
			 "jnz 1b\n\t"
			 "mov %%edx, esp_spinning\n\t"
			 "mov $0xff0, %%esp\n\t"
			 "movb $1, fresh_page\n\t"
			 "mov %%esp, esp_after_fault\n\t"
			 "mov %[user_ds], %%eax\n\t"
			 "mov %%eax, %%ss\n\t"
			 "mov saved_esp, %%esp\n\t"
			 "pop %%ebp"
			 :
			 : [getpid] "i"(__NR_getpid), [user_ds] "i"(0x2b)
			 : "eax", "ecx", "edx", "memory");
	const u32 esp[3] = {esp_after_call, esp_spinning, esp_after_fault};
	static const char *const after[3] = {"a system call", "interrupts", "a page fault"};
	int bad = 0;
	for (int i = 0; i < 3; i++)
		if (esp[i] != 0xff0) {
			puts1("vt: ESP on the 16-bit stack after ");
			puts1(after[i]);
			puts1(": high word ");
			putnum(esp[i] >> 16);
			puts1("\n");
			bad = 1;
		}
	return bad;
}

// The stack segment's entry goes while the segment is in use: the return
// to it faults and the program gets SIGSEGV.
static int stack16_entry_removed(void)
{
	if (set_stack16())
		return 2;
	static struct {
		u32 entry_number, base_addr, limit, flags;
	} empty = {0, 0, 0, 1 << 3 | 1 << 5};
	__asm__ volatile("push %%ebp\n\t"
			 "push %%ebx\n\t"
			 "mov %%esp, saved_esp\n\t"
			 "mov $7, %%eax\n\t"
			 "mov %%eax, %%ss\n\t"
			 "mov $0xff0, %%esp\n\t"
			 "mov %[nr], %%eax\n\t"
			 "mov $1, %%ebx\n\t"
			 "mov %[desc], %%ecx\n\t"
			 "mov $16, %%edx\n\t"
			 "int $0x80\n\t"
			 "mov %[user_ds], %%eax\n\t"
			 "mov %%eax, %%ss\n\t"
			 "mov saved_esp, %%esp\n\t"
			 "pop %%ebx\n\t"
			 "pop %%ebp"
			 :
			 : [nr] "i"(__NR_modify_ldt), [desc] "i"(&empty), [user_ds] "i"(0x2b)
			 : "eax", "ecx", "edx", "memory");
	return 3;
}

int main(void)
{
	int intel = vendor_is_intel();
	int st = child_status(raw_sysenter);
	int sig = st & 0x7f;
	if (st == 0)
		puts1("vt: raw SYSENTER served\n");
	else if (sig == SIGILL || sig == SIGSEGV)
		puts1("vt: raw SYSENTER faulted\n");
	// Where SYSEXIT is sure to reach 32-bit code the call is served.
	result("raw_sysenter", intel ? st == 0 : st == 0 || sig == SIGILL || sig == SIGSEGV, st);

	if (intel) {
		st = child_status(raw_sysenter_nt);
		result("raw_sysenter_nt_flag", st == 0, st);
		sys(__NR_pipe, bad_stack_pipe);
		int ax = sysenter_bad_stack_result();
		sys(__NR_close, bad_stack_pipe[1]);
		char c;
		long n = sys(__NR_read, bad_stack_pipe[0], &c, 1);
		sys(__NR_close, bad_stack_pipe[0]);
		result("sysenter_bad_stack_efault_not_run", ax == -14 && n == 0, ax);
	}

	st = child_status(esp_high_word);
	result("stack16_esp_high_word", st == 0, st);
	st = child_status(stack16_entry_removed);
	result("stack16_entry_removed", (st & 0x7f) == SIGSEGV, st);
	result("still_running", sys(__NR_getpid) == 1, 0);
	vt32_finish();
	return 0;
}
