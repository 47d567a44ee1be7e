// Hypervisor detection. Only VMware is recognised: its guests get a
// time-stamp counter that runs at a constant, reliable rate, and its
// frequency from the hypervisor.
#include "arch/x86/kernel/cpu/cpu.h"
#include "asm/cpuid.h"
#include "asm/cpuinfo.h"
#include "asm/x86_init.h"
#include "vorix/delay.h"
#include "vorix/bug.h"
#include "vorix/config.h"
#include "vorix/dmi.h"
#include "vorix/init.h"
#include "vorix/printk.h"
#include "vorix/string.h"

// Decides whether the system runs under VMware and, if so, marks the time-stamp counter as
// constant and reliable. init_hypervisor_platform does this for the boot record and may install
// the hypervisor's frequency as TSC calibration; identify_cpu later calls init_hypervisor for
// every processor, because it has wiped the feature bits.
#define VMWARE_HYPERVISOR_MAGIC 0x564d5868U
#define VMWARE_HYPERVISOR_PORT 0x5658
#define VMWARE_PORT_CMD_GETVERSION 10
#define VMWARE_PORT_CMD_GETHZ 45
#define CPUID_HYPERVISOR_INFO_LEAF 0x40000000

// The hypervisor's I/O-port channel: a read of its port with the magic in
// EAX and the command in ECX.
static void vmware_port(u32 cmd, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
	// EBX goes in as all ones, so a port that nobody serves leaves it that way; callers use this
	// to tell an answer from silence.
	__asm__ __volatile__("inl (%%dx)"
			     : "=a"(*eax), "=c"(*ecx), "=d"(*edx), "=b"(*ebx)
			     : "0"(VMWARE_HYPERVISOR_MAGIC), "1"(cmd), "2"(VMWARE_HYPERVISOR_PORT),
			       "3"(0xffffffffU)
			     : "memory");
}

static bool vmware_port_answers(void)
{
	u32 eax, ebx, ecx, edx;
	vmware_port(VMWARE_PORT_CMD_GETVERSION, &eax, &ebx, &ecx, &edx);
	return eax != 0xffffffffU && ebx == VMWARE_HYPERVISOR_MAGIC;
}

static bool vmware_platform(const x86_cpuinfo *c)
{
	// With the hypervisor bit set, the CPUID signature alone decides. Otherwise the port is tried
	// only after the firmware serial number names VMware.
	if (cpu_has(c, X86_FEATURE_HYPERVISOR)) {
		u32 eax, ebx, ecx, edx;
		char id[13];
		cpuid(CPUID_HYPERVISOR_INFO_LEAF, &eax, &ebx, &ecx, &edx);
		memcpy(id + 0, &ebx, 4);
		memcpy(id + 4, &ecx, 4);
		memcpy(id + 8, &edx, 4);
		id[12] = 0;
		return !strcmp(id, "VMwareVMware");
	}
	const char *serial = dmi_get_system_info(DMI_PRODUCT_SERIAL);
	return serial && strstr(serial, "VMware") && vmware_port_answers();
}

static unsigned long vmware_get_tsc_khz(void)
{
	u32 eax, ebx, ecx, edx;
	vmware_port(VMWARE_PORT_CMD_GETHZ, &eax, &ebx, &ecx, &edx);
	// The frequency arrives in Hz, high half in EBX: 2400000000 becomes 2400000 kHz.
	u64 tsc_khz = (eax | ((u64)ebx << 32)) / 1000;
	BUG_ON(tsc_khz >> 32);
	printk(KERN_INFO "TSC freq read from hypervisor : %lu.%03lu MHz\n",
	       (unsigned long)tsc_khz / 1000, (unsigned long)tsc_khz % 1000);
	// A value already preset wins over the derived one.
	if (!preset_lpj)
		preset_lpj = (unsigned long)tsc_khz * 1000 / HZ;
	return (unsigned long)tsc_khz;
}

extern "C" void init_hypervisor(x86_cpuinfo *c)
{
	c->hyper_vendor = vmware_platform(c) ? X86_HYPER_VENDOR_VMWARE : X86_HYPER_VENDOR_NONE;
	// Tests the boot record, not c, so secondary processors follow the boot processor's result.
	if (boot_cpu_data.hyper_vendor == X86_HYPER_VENDOR_VMWARE) {
		set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);
		set_cpu_cap(c, X86_FEATURE_TSC_RELIABLE);
	}
}

extern "C" void __init init_hypervisor_platform(void)
{
	init_hypervisor(&boot_cpu_data);
	if (boot_cpu_data.hyper_vendor != X86_HYPER_VENDOR_VMWARE)
		return;

	u32 eax, ebx, ecx, edx;
	vmware_port(VMWARE_PORT_CMD_GETHZ, &eax, &ebx, &ecx, &edx);
	if (ebx != 0xffffffffU)
		x86_platform.calibrate_tsc = vmware_get_tsc_khz;
	else
		printk(KERN_WARNING "Failed to get TSC freq from the hypervisor\n");
}
