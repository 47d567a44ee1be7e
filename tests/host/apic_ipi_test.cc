// The SMP layer's inter-processor interrupts over a recording APIC driver:
// which send each request takes, the bounded wait of the stop, and the
// handlers' end of interrupt and counters.
#include <gtest/gtest.h>

#include <csetjmp>
#include <string>
#include <vector>

#include "asm/apic.h"
#include "asm/hw_irq.h"
#include "asm/irq_vectors.h"
#include "asm/percpu.h"
#include "asm/smp.h"
#include "host_support.h"

extern "C" int host_cpu;

namespace {

unsigned long online_bits = 1;
// The delays the stop waits, and after how many of them the others go.
unsigned long delays, leave_after;
std::vector<std::string> sends, calls;
// The way back from the stop, which never returns.
jmp_buf stopped;
u32 spiv;

std::string mask_text(const cpumask *m) { return std::to_string(cpumask_bits(m)[0]); }
void rec_mask(const cpumask *m, int v) { sends.push_back("mask " + mask_text(m) + " " + std::to_string(v)); }
void rec_allbutself(int v) { sends.push_back("allbutself " + std::to_string(v)); }

u32 regs[1024 / 4];
u32 ipi_read(u32 reg) { return reg == APIC_SPIV ? spiv : regs[reg / 16]; }
void ipi_write(u32 reg, u32 v)
{
	if (reg == APIC_EOI)
		calls.push_back("eoi");
	else if (reg == APIC_SPIV)
		spiv = v;
	else
		regs[reg / 16] = v;
}

struct apic recorder = {};

}  // namespace

extern "C" {
int reboot_force;
struct smp_ops smp_ops;
static cpumask callout_mask_word = {{1}};
cpumask *cpu_callout_mask = &callout_mask_word;
static cpumask online_mask_word = {{1}};
const cpumask *const cpu_online_mask = &online_mask_word;
bool cpu_online(unsigned cpu) { return cpu < NR_CPUS && (online_bits >> cpu & 1); }
unsigned num_online_cpus(void) { return (unsigned)__builtin_popcountl(online_bits); }
void __udelay(unsigned long)
{
	if (++delays == leave_after) {
		online_bits &= 1UL << host_cpu;
		cpumask_bits(&online_mask_word)[0] = online_bits;
	}
}
void stop_this_cpu(void *)
{
	calls.push_back("stop");
	longjmp(stopped, 1);
}
void generic_smp_call_function_interrupt(void) { calls.push_back("calls"); }
void generic_smp_call_function_single_interrupt(void) { calls.push_back("single"); }
}

class Ipi : public ::testing::Test {
protected:
	void SetUp() override
	{
		recorder.send_IPI_mask = rec_mask;
		recorder.send_IPI_allbutself = rec_allbutself;
		recorder.read = ipi_read;
		recorder.write = ipi_write;
		apic = &recorder;
		apic_phys = APIC_DEFAULT_PHYS_BASE;
		set_online(0xf, 0xf);
		host_cpu = 0;
		reboot_force = 0;
		delays = 0;
		leave_after = 0;
		sends.clear();
		calls.clear();
		regs[APIC_LVR / 16] = 0x00050014;
		spiv = 0x1ff;
		host_log_take();
	}
	static void set_online(unsigned long online, unsigned long callout)
	{
		online_bits = online;
		cpumask_bits(&online_mask_word)[0] = online;
		cpumask_bits(&callout_mask_word)[0] = callout;
	}
};

// The stop asks the others once and waits for them to leave the online
// mask: without wait at most a second, with wait for as long as it takes;
// either way this processor's APIC ends up off. A forced reboot does none
// of it.
TEST_F(Ipi, StopWaitsBoundedThenTurnsTheApicOff)
{
	const struct {
		int force, wait;
		unsigned long online, leave_after, delays;
		bool sent, apic_off;
	} cases[] = {
		{0, 0, 0x3, 0, 1000000, true, true},		/* never leaves: a second */
		{0, 0, 0x3, 10, 10, true, true},
		{0, 1, 0x3, 1500000, 1500000, true, true},	/* wait: past the second */
		{0, 0, 0x1, 0, 0, false, true},			/* alone: nobody to ask */
		{1, 0, 0x3, 0, 0, false, false},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.force) + " " + std::to_string(c.wait) + " " +
			     std::to_string(c.leave_after));
		SetUp();
		set_online(c.online, c.online);
		reboot_force = c.force;
		leave_after = c.leave_after;
		native_stop_other_cpus(c.wait);
		EXPECT_EQ(delays, c.delays);
		EXPECT_EQ(sends, c.sent ? std::vector<std::string>{"allbutself 248"} : std::vector<std::string>{});
		EXPECT_EQ(!(spiv & APIC_SPIV_APIC_ENABLED), c.apic_off);
	}
}

// The call-function request takes the all-but-self send only when it is
// for every other online processor and all of them were released at
// start-up; a reschedule goes to one online processor or nowhere.
TEST_F(Ipi, EachRequestTakesItsSend)
{
	set_online(0xf, 0xf);
	cpumask others = {{0xe}}, some = {{0x6}};
	native_send_call_func_ipi(&others);
	native_send_call_func_ipi(&some);
	set_online(0xf, 0x7);	/* CPU 3 online but not yet released */
	native_send_call_func_ipi(&others);
	native_send_call_func_single_ipi(2);
	native_smp_send_reschedule(3);
	EXPECT_EQ(sends, (std::vector<std::string>{"allbutself 252", "mask 6 252", "mask 14 252", "mask 4 251",
						   "mask 8 253"}));
	EXPECT_EQ(host_log_take(), "");

	sends.clear();
	set_online(0x7, 0x7);
	native_smp_send_reschedule(3);
	EXPECT_TRUE(sends.empty());
	EXPECT_EQ(host_log_take(), "<warning>\n");
}

// Every IPI handler ends its interrupt before the work it asks for, and
// counts it on this processor.
TEST_F(Ipi, HandlersEndTheInterruptAndCount)
{
	irq_cpustat_t &st = per_cpu(irq_stat, 0);
	unsigned resched = st.irq_resched_count, callc = st.irq_call_count;
	smp_reschedule_interrupt(nullptr);
	smp_call_function_interrupt(nullptr);
	smp_call_function_single_interrupt(nullptr);
	if (!setjmp(stopped))
		smp_reboot_interrupt(nullptr);
	EXPECT_EQ(calls, (std::vector<std::string>{"eoi", "eoi", "calls", "eoi", "single", "eoi", "stop"}));
	EXPECT_EQ(st.irq_resched_count, resched + 1);
	EXPECT_EQ(st.irq_call_count, callc + 2);
}
