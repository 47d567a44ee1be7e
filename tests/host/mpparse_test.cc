// The default interrupt records the MP-table parser builds for a firmware
// that names a standard configuration or gives no interrupt entries, and
// the walk over a firmware table in simulated low memory.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <set>
#include <utility>

#include "asm/acpi.h"
#include "asm/apic.h"
#include "asm/cpuinfo.h"
#include "asm/e820.h"
#include "asm/io_apic.h"
#include "asm/mpspec.h"
#include "asm/page.h"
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
void default_find_smp_config(unsigned int reserve);
void default_get_smp_config(unsigned int early);
void generic_processor_info(int, int) { num_processors++; }
void *early_ioremap(phys_addr_t phys, unsigned long) { return __va(phys); }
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
// The table's last entry claims more bytes than its base length leaves:
// the walk must stop at it, not read its fields from past the table. The
// table ends where an inaccessible page starts.
TEST(MptableWalk, AnEntryPastTheBaseLengthEndsTheWalk)
{
	constexpr unsigned long kLow = 0x100000, kGuard = 0x80000;
	auto *low = (u8 *)mmap(nullptr, kLow, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	ASSERT_NE(low, MAP_FAILED);
	ASSERT_EQ(mprotect(low + kGuard, 4096, PROT_NONE), 0);
	unsigned long saved_offset = host_page_offset;
	host_page_offset = (unsigned long)low;

	// Header, one processor, one interrupt, and the type byte of a second
	// processor.
	constexpr unsigned kLen = sizeof(mpc_table) + sizeof(mpc_cpu) + sizeof(mpc_intsrc) + 1;
	constexpr unsigned long kTable = kGuard - kLen;
	auto *mpc = (mpc_table *)(low + kTable);
	memcpy(mpc->signature, MPC_SIGNATURE, 4);
	mpc->length = kLen;
	mpc->spec = 4;
	mpc->lapic = 0xfee00000;
	auto *cpu = (mpc_cpu *)(mpc + 1);
	cpu->type = MP_PROCESSOR;
	cpu->apicver = 0x14;
	cpu->cpuflag = CPU_ENABLED | CPU_BOOTPROCESSOR;
	auto *irq = (mpc_intsrc *)(cpu + 1);
	irq->type = MP_INTSRC;
	irq->srcbusirq = 4;
	irq->dstapic = 2;
	irq->dstirq = 4;
	low[kTable + kLen - 1] = MP_PROCESSOR;
	u8 sum = 0;
	for (unsigned i = 0; i < kLen; i++)
		sum = (u8)(sum + low[kTable + i]);
	mpc->checksum = (char)-sum;

	auto *mpf = (mpf_intel *)(low + 0x100);
	memcpy(mpf->signature, "_MP_", 4);
	mpf->physptr = (u32)kTable;
	mpf->length = 1;
	mpf->specification = 4;
	sum = 0;
	for (unsigned i = 0; i < sizeof(*mpf); i++)
		sum = (u8)(sum + ((u8 *)mpf)[i]);
	mpf->checksum = (u8)-sum;

	num_processors = 0;
	smp_found_config = 0;
	mp_irq_entries = 0;
	default_find_smp_config(0);
	ASSERT_EQ(smp_found_config, 1);
	default_get_smp_config(0);
	EXPECT_EQ(num_processors, 1u);
	EXPECT_EQ(smp_found_config, 1);
	EXPECT_EQ(mp_irq_entries, 1);

	host_page_offset = saved_offset;
	munmap(low, kLow);
}
}  // namespace
