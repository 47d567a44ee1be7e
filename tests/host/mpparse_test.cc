// The default interrupt records the MP-table parser builds for a firmware
// that names a standard configuration or gives no interrupt entries.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <utility>

#include "asm/acpi.h"
#include "asm/apic.h"
#include "asm/cpuinfo.h"
#include "asm/e820.h"
#include "asm/io_apic.h"
#include "asm/mpspec.h"
#include "asm/x86_init.h"
#include "vorix/hexdump.h"

extern "C" {
mpc_ioapic mp_ioapics[MAX_IO_APICS];
int nr_ioapics;
mp_ioapic_gsi mp_gsi_routing[MAX_IO_APICS];
mpc_intsrc mp_irqs[MAX_IRQ_SOURCES];
int mp_irq_entries;
unsigned long mp_bus_not_pci[MAX_MP_BUSSES / 64];
int pci_routeirq;
int acpi_lapic;
int apic_verbosity;
int boot_cpu_physical_apicid = -1;
unsigned int num_processors;
unsigned int disabled_cpus;
int smp_found_config;
unsigned long mp_lapic_addr;
x86_cpuinfo boot_cpu_data;
x86_init_ops x86_init;
void construct_default_ioirq_mptable(int mpc_default_type);
void generic_processor_info(int, int) { num_processors++; }
void *early_ioremap(phys_addr_t, unsigned long) { return nullptr; }
void early_iounmap(void *, unsigned long) {}
u64 find_e820_area(u64, u64, u64, u64) { return ~0ULL; }
void reserve_early(u64, u64, const char *) {}
unsigned long long memparse(const char *, char **) { return 0; }
void print_hex_dump(const char *, const char *, int, int, int, const void *, size_t, bool) {}
void save_mp_irq(const mpc_intsrc *m)
{
	for (int i = 0; i < mp_irq_entries; i++)
		if (!memcmp(&mp_irqs[i], m, sizeof(*m)))
			return;
	mp_irqs[mp_irq_entries++] = *m;
}
}

namespace {

// (interrupt type, ISA IRQ, pin) of every record.
std::set<std::tuple<int, int, int>> records()
{
	std::set<std::tuple<int, int, int>> r;
	for (int i = 0; i < mp_irq_entries; i++) {
		EXPECT_EQ(mp_irqs[i].type, MP_INTSRC);
		EXPECT_EQ(mp_irqs[i].srcbus, 0);
		EXPECT_EQ(mp_irqs[i].dstapic, 2);
		EXPECT_EQ(mp_irqs[i].irqflag, 0);
		r.insert({mp_irqs[i].irqtype, mp_irqs[i].srcbusirq, mp_irqs[i].dstirq});
	}
	return r;
}

TEST(DefaultMptable, IsaLinesGoToTheirPinsAndTheTimerToPinTwo)
{
	struct {
		int type;
		std::set<int> missing;
	} cases[] = {{1, {2}}, {0, {2}}, {2, {0, 2, 13}}};
	for (const auto &c : cases) {
		memset(mp_irqs, 0, sizeof(mp_irqs));
		mp_irq_entries = 0;
		mp_ioapics[0].apicid = 2;
		construct_default_ioirq_mptable(c.type);
		std::set<std::tuple<int, int, int>> want;
		for (int i = 0; i < 16; i++)
			if (!c.missing.count(i))
				want.insert({mp_INT, i, i ? i : 2});
		want.insert({mp_ExtINT, 0, 0});
		EXPECT_EQ(records(), want) << c.type;
	}
}
}  // namespace
