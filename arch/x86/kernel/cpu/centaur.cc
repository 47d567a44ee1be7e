// Centaur processors: the crypto and random-number units and the extra
// feature word.
#include "arch/x86/kernel/cpu/cpu.h"
#include "asm/cpuid.h"
#include "asm/cpuinfo.h"
#include "asm/msr.h"
#include "vorix/printk.h"

// Supplies the hooks that common identification calls once the vendor string matches
// "CentaurHauls". The early hook only sets feature bits; the full hook repeats it, then for family
// 6 switches on units that are present but idle.
#define MSR_VIA_FCR 0x00001107
#define MSR_VIA_RNG 0x0000110b
#define ACE_PRESENT (1u << 6)
#define ACE_ENABLED (1u << 7)
#define ACE_FCR (1u << 28)
#define RNG_PRESENT (1u << 2)
#define RNG_ENABLED (1u << 3)
#define RNG_ENABLE (1u << 6)

static void early_init_centaur(x86_cpuinfo *c)
{
	if (c->family == 6 && c->model >= 0xf)
		set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);
	set_cpu_cap(c, X86_FEATURE_SYSENTER32);
}

static void init_c3(x86_cpuinfo *c)
{
	// The leaf range is probed first, since its feature leaf exists only if the reported maximum
	// lies above the base.
	if (cpuid_eax(0xc0000000) > 0xc0000000) {
		u32 tmp = cpuid_edx(0xc0000001);

		if ((tmp & (ACE_PRESENT | ACE_ENABLED)) == ACE_PRESENT) {
			wrmsrl(MSR_VIA_FCR, native_read_msr(MSR_VIA_FCR) | ACE_FCR);
			printk(KERN_INFO "CPU: Enabled ACE h/w crypto\n");
		}
		if ((tmp & (RNG_PRESENT | RNG_ENABLED)) == RNG_PRESENT) {
			wrmsrl(MSR_VIA_RNG, native_read_msr(MSR_VIA_RNG) | RNG_ENABLE);
			printk(KERN_INFO "CPU: Enabled h/w RNG\n");
		}
		// Read again after the MSR writes, so that the enabled bits can show in word 5.
		c->capability[5] = cpuid_edx(0xc0000001);
	}
	if (c->model >= 0xf) {
		c->cache_alignment = c->clflush_size * 2;
		set_cpu_cap(c, X86_FEATURE_REP_GOOD);
	}
	display_cacheinfo(c);
}

static void init_centaur(x86_cpuinfo *c)
{
	// identify_cpu has zeroed the capability words since the early hook ran.
	early_init_centaur(c);
	if (c->family == 6)
		init_c3(c);
	set_cpu_cap(c, X86_FEATURE_LFENCE_RDTSC);
}

static const cpu_dev centaur_cpu_dev = {
	.c_vendor = "Centaur",
	.c_ident = {"CentaurHauls", nullptr},
	.c_early_init = early_init_centaur,
	.c_init = init_centaur,
	.c_x86_vendor = X86_VENDOR_CENTAUR,
};
cpu_dev_register(centaur_cpu_dev, 3);
