// Vector allocation over simulated processors: each processor has its own
// vector table (reached through its own per-CPU offset), the online set and
// the APIC driver's sharing domain are the test's. Covers the spreading
// and block allocators' sequences, alignment and exhaustion, the two-phase
// move with its clean-up IPI, release during a move, rebuilding an
// onlined processor's table, dynamic line runs, and the MSI and
// HyperTransport messages composed from a line's vector.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "asm/apic.h"
#include "asm/cpuinfo.h"
#include "asm/hw_irq.h"
#include "asm/irq_cfg.h"
#include "asm/traps.h"
#include "vorix/errno.h"
#include "vorix/htirq.h"
#include "vorix/irqdesc.h"
#include "vorix/msi.h"
#include "vorix/pci.h"

namespace {
vector_irq_t other_tables[NR_CPUS];
unsigned long online_word = 0x1;
bool per_cpu_domain;	// physical delivery: one processor per vector
std::vector<std::pair<unsigned long, int>> ipis;
irq_desc descs[NR_IRQS];
int cpu_now;

void domain(int cpu, cpumask *ret)
{
	cpumask_clear(ret);
	if (per_cpu_domain)
		cpumask_set_cpu((unsigned)cpu, ret);
	else
		cpumask_bits(ret)[0] = BITMAP_LAST_WORD_MASK(NR_CPUS);
}
const cpumask *targets(void) { return cpu_online_mask; }
unsigned int mask_and(const cpumask *a, const cpumask *b)
{
	return (unsigned)(cpumask_bits(a)[0] & cpumask_bits(b)[0] & online_word & 0xff);
}
void send_mask(const cpumask *m, int vector) { ipis.push_back({cpumask_bits(m)[0], vector}); }
void send_self(int vector) { ipis.push_back({1UL << cpu_now, vector}); }

struct apic test_apic = [] {
	struct apic a = {};
	a.vector_allocation_domain = domain;
	a.target_cpus = targets;
	a.cpu_mask_to_apicid_and = mask_and;
	a.send_IPI_mask = send_mask;
	a.send_IPI_self = send_self;
	return a;
}();
}  // namespace

extern "C" {
DEFINE_PER_CPU(vector_irq_t, vector_irq);
DEFINE_PER_CPU(regs_frame *, irq_regs);
unsigned long __per_cpu_offset[NR_CPUS];
struct apic *apic = &test_apic;
unsigned long used_vectors[256 / 64];
int first_system_vector = 0xef;
x86_cpuinfo boot_cpu_data;
const cpumask *const cpu_online_mask = (const cpumask *)&online_word;
bool cpu_online(unsigned cpu) { return (online_word >> cpu) & 1; }
int raw_smp_processor_id(void) { return cpu_now; }
unsigned int nr_cpu_ids = NR_CPUS;
irq_desc *irq_to_desc(unsigned int irq) { return irq < NR_IRQS ? &descs[irq] : nullptr; }
irq_desc *irq_to_desc_alloc_node(unsigned int irq, int) { return irq_to_desc(irq); }
void dynamic_irq_init_keep_chip_data(unsigned int) {}
void dynamic_irq_cleanup_keep_chip_data(unsigned int) {}
void exit_idle(void) {}
void irq_enter(void) {}
void irq_exit(void) {}

// The device side of message-signalled lines: the last message written
// per line and the controller each line was given.
int disable_apic;
msi_msg msi_written[NR_IRQS];
ht_irq_msg ht_written[NR_IRQS];
irq_chip *chip_of[NR_IRQS];
void write_msi_msg(unsigned int irq, msi_msg *msg) { msi_written[irq] = *msg; }
void get_cached_msi_msg(unsigned int irq, msi_msg *msg) { *msg = msi_written[irq]; }
void mask_msi_irq(unsigned int) {}
void unmask_msi_irq(unsigned int) {}
void hpet_msi_write(unsigned int, msi_msg *) {}
void hpet_msi_read(unsigned int, msi_msg *) {}
void hpet_msi_mask(unsigned int) {}
void hpet_msi_unmask(unsigned int) {}
void write_ht_irq_msg(unsigned int irq, ht_irq_msg *msg) { ht_written[irq] = *msg; }
void fetch_ht_irq_msg(unsigned int irq, ht_irq_msg *msg) { *msg = ht_written[irq]; }
void mask_ht_irq(unsigned int) {}
void unmask_ht_irq(unsigned int) {}
// The generic layer's pending move as the acknowledgement reaches it: the
// chip's own set_affinity while the line is quiet.
void move_native_irq(int irq)
{
	irq_desc *d = &descs[irq];
	if (!(d->status & IRQ_AFFINITY_PENDING))
		return;
	d->status &= ~IRQ_AFFINITY_PENDING;
	if (!chip_of[irq]->set_affinity((unsigned)irq, &d->pending_affinity))
		cpumask_copy(&d->affinity, &d->pending_affinity);
}
// The local APIC's request words, 0x200 + 0x10 per 32 vectors.
u32 irr_words[8];
unsigned int apic_read(unsigned int reg)
{
	return reg >= 0x200 && reg < 0x280 && !(reg & 0xf) ? irr_words[(reg - 0x200) / 0x10] : 0;
}
int set_irq_msi(unsigned int irq, msi_desc *entry)
{
	descs[irq].msi = entry;
	if (entry)
		entry->irq = irq;
	return 0;
}
void handle_edge_irq(unsigned int, irq_desc *) {}
void set_irq_chip_and_handler_name(unsigned int irq, irq_chip *chip, irq_flow_handler_t, const char *)
{
	chip_of[irq] = chip;
}
const char *dev_driver_string(const device *) { return "drv"; }
const char *dev_name(const device *) { return "dev"; }
}

namespace {
int &table(int cpu, int vector) { return per_cpu(vector_irq, cpu)[vector]; }

class Vectors : public ::testing::Test {
protected:
	void SetUp() override { boot(false, 0x1); }

	// A fresh boot: every table empty but the ISA vectors, the records of
	// arch_early_irq_init, the allocator positions at their start.
	void boot(bool block_capable, unsigned long online, bool per_cpu = false)
	{
		for (int c = 0; c < NR_CPUS; c++)
			__per_cpu_offset[c] = c ? (unsigned long)&other_tables[c] - (unsigned long)&per_cpu__vector_irq : 0;
		for (int c = 0; c < NR_CPUS; c++)
			for (int v = 0; v < 256; v++)
				table(c, v) = v >= 0x30 && v < 0x40 ? v - 0x30 : -1;
		memset(irq_cfgx, 0, sizeof(irq_cfg) * NR_IRQS);
		memset(descs, 0, sizeof(descs));
		for (unsigned i = 0; i < NR_IRQS; i++)
			descs[i].irq = i;
		memset(used_vectors, 0, sizeof(used_vectors));
		for (int v = 0; v < 0x20; v++)
			used_vectors[v / 64] |= 1UL << (v % 64);
		used_vectors[0x80 / 64] |= 1UL << (0x80 % 64);
		boot_cpu_data = {};
		boot_cpu_data.vendor = block_capable ? X86_VENDOR_INTEL : X86_VENDOR_AMD;
		boot_cpu_data.family = 6;
		boot_cpu_data.model = 15;
		online_word = online;
		per_cpu_domain = per_cpu;
		cpu_now = 0;
		ipis.clear();
		disable_apic = 0;
		memset(irr_words, 0, sizeof(irr_words));
		memset(msi_written, 0, sizeof(msi_written));
		memset(ht_written, 0, sizeof(ht_written));
		memset(chip_of, 0, sizeof(chip_of));
		reset_vector_allocator();
		ASSERT_EQ(arch_early_irq_init(), 0);
	}

	cpumask only(unsigned cpu)
	{
		cpumask m;
		cpumask_clear(&m);
		cpumask_set_cpu(cpu, &m);
		return m;
	}
};

TEST_F(Vectors, FirstVectorsFollowEachAllocatorsStep)
{
	struct {
		bool block;
		int first, second;
	} cases[] = {{false, 69, 73}, {true, 66, 67}};
	for (auto c : cases) {
		boot(c.block, 0x3);
		ASSERT_EQ(assign_irq_vector(100, irq_cfg_of(100), cpu_online_mask), 0);
		ASSERT_EQ(assign_irq_vector(101, irq_cfg_of(101), cpu_online_mask), 0);
		EXPECT_EQ(irq_cfg_of(100)->vector, c.first) << c.block;
		EXPECT_EQ(irq_cfg_of(101)->vector, c.second) << c.block;
		// Both processors of the sharing set see the line at its vector.
		EXPECT_EQ(table(0, c.first), 100);
		EXPECT_EQ(table(1, c.first), 100);
		// Asking again for the same processors keeps the vector.
		ASSERT_EQ(assign_irq_vector(100, irq_cfg_of(100), cpu_online_mask), 0);
		EXPECT_EQ(irq_cfg_of(100)->vector, c.first);
		EXPECT_FALSE(irq_cfg_of(100)->move_in_progress);
	}
}

TEST_F(Vectors, LegacyLinesKeepTheirBootVectors)
{
	for (unsigned irq = 0; irq < 16; irq++) {
		ASSERT_EQ(assign_irq_vector((int)irq, irq_cfg_of(irq), cpu_online_mask), 0);
		EXPECT_EQ(irq_cfg_of(irq)->vector, 0x30 + irq);
	}
	EXPECT_EQ(descs[5].chip_data, irq_cfg_of(5));
}

TEST_F(Vectors, SpreadingAllocatorUsesOnlyEveryFourthVectorUntilFull)
{
	used_vectors[77 / 64] |= 1UL << (77 % 64);
	std::vector<int> got;
	int irq = 100;
	int err;
	while ((err = assign_irq_vector(irq, irq_cfg_of((unsigned)irq), cpu_online_mask)) == 0)
		got.push_back(irq_cfg_of((unsigned)irq++)->vector);
	EXPECT_EQ(err, -ENOSPC);
	std::vector<int> want;
	for (int v = 69; v < first_system_vector; v += 4)
		if (v != 77)
			want.push_back(v);
	want.push_back(65);	// wraps to the first device vector last
	EXPECT_EQ(got, want);
	// Vectors between them stay free, yet nothing more is handed out.
	EXPECT_EQ(table(0, 66), -1);
	EXPECT_EQ(irq_cfg_of((unsigned)irq)->vector, 0);
}

TEST_F(Vectors, BlocksAreAlignedAboveTheFirstDeviceVector)
{
	struct {
		int count, first_start;
	} cases[] = {{2, 66}, {4, 68}, {8, 72}, {32, 96}};
	for (auto c : cases) {
		boot(true, 0x1);
		ASSERT_EQ(assign_irq_vector_block(200, c.count, cpu_online_mask), 0) << c.count;
		int start = irq_cfg_of(200)->vector;
		EXPECT_EQ(start, c.first_start) << c.count;
		for (int k = 0; k < c.count; k++) {
			EXPECT_EQ(table(0, start + k), 200 + k);
			EXPECT_EQ(irq_cfg_of(200 + (unsigned)k)->vector, start);	// the block's first
		}
		ASSERT_EQ(assign_irq_vector_block(300, c.count, cpu_online_mask), 0);
		EXPECT_EQ(irq_cfg_of(300)->vector % c.count, 0);
		EXPECT_GT(irq_cfg_of(300)->vector, start);
	}
}

// Blocks whose aligned search start lies below the restart vector used to
// search for ever once every block was taken.
TEST_F(Vectors, BlockExhaustionEndsWithNoSpace)
{
	for (int count : {1, 2, 4, 16}) {
		boot(true, 0x1);
		int irq = 100, err;
		int blocks = 0;
		while ((err = assign_irq_vector_block(irq, count, cpu_online_mask)) == 0) {
			irq += count;
			blocks++;
		}
		EXPECT_EQ(err, -ENOSPC) << count;
		EXPECT_GT(blocks, 0);
		// Every free run of that size is really gone.
		for (int v = FIRST_DEVICE_VECTOR; v + count < first_system_vector; v += count) {
			if (v % count)
				continue;
			bool free_run = true;
			for (int k = 0; k < count; k++)
				free_run &= table(0, v + k) == -1 && !((used_vectors[(v + k) / 64] >> ((v + k) % 64)) & 1);
			EXPECT_FALSE(free_run) << count << " at " << v;
		}
	}
	// Full before the first request: the search starts below the restart
	// vector and must still end.
	for (int count : {2, 4, 16}) {
		boot(true, 0x1);
		for (int v = FIRST_DEVICE_VECTOR; v < 256; v++)
			table(0, v) = 999;
		EXPECT_EQ(assign_irq_vector_block(100, count, cpu_online_mask), -ENOSPC) << count;
	}
}

TEST_F(Vectors, MoveCompletesOnTheNewProcessorAndCleansUpTheOld)
{
	boot(false, 0x3, true);
	cpumask cpu0 = only(0), cpu1 = only(1);
	irq_cfg *cfg = irq_cfg_of(120);
	ASSERT_EQ(assign_irq_vector(120, cfg, &cpu0), 0);
	int old_vector = cfg->vector;
	ASSERT_EQ(assign_irq_vector(120, cfg, &cpu1), 0);
	int new_vector = cfg->vector;
	EXPECT_TRUE(cfg->move_in_progress);
	EXPECT_EQ(cpumask_bits(&cfg->old_domain)[0], 1UL);
	EXPECT_EQ(table(1, new_vector), 120);
	EXPECT_EQ(table(0, old_vector), 120);	// still live until cleaned
	EXPECT_EQ(assign_irq_vector(120, cfg, &cpu0), -EBUSY);

	// An interrupt on the old vector does not complete the move.
	cpu_now = 0;
	__irq_complete_move(irq_to_desc(120), (unsigned)old_vector);
	EXPECT_TRUE(cfg->move_in_progress);
	cpu_now = 1;
	__irq_complete_move(irq_to_desc(120), (unsigned)new_vector);
	EXPECT_FALSE(cfg->move_in_progress);
	EXPECT_EQ(cfg->move_cleanup_count, 1u);
	ASSERT_EQ(ipis.size(), 1u);
	EXPECT_EQ(ipis[0], std::make_pair(1UL, (int)IRQ_MOVE_CLEANUP_VECTOR));
	EXPECT_EQ(assign_irq_vector(120, cfg, &cpu0), -EBUSY);

	cpu_now = 0;
	smp_irq_move_cleanup_interrupt(nullptr);
	EXPECT_EQ(table(0, old_vector), -1);
	EXPECT_EQ(table(1, new_vector), 120);
	EXPECT_EQ(cfg->move_cleanup_count, 0u);
	EXPECT_EQ(assign_irq_vector(120, cfg, &cpu0), 0);
}

// The device derives every message of a multi-message MSI block from the
// first line's vector, so a new affinity must move the whole block.
TEST_F(Vectors, AffinityMovesAWholeMsiBlock)
{
	boot(true, 0x3, true);
	cpumask cpu0 = only(0), cpu1 = only(1);
	msi_desc msi = {};
	msi.msi_attrib.multiple = 2;
	msi.irq = 200;	/* the block's first line, as attaching leaves it */
	for (unsigned k = 0; k < 4; k++)
		descs[200 + k].msi = &msi;
	ASSERT_EQ(assign_irq_vector_block(200, 4, &cpu0), 0);
	int old_start = irq_cfg_of(200)->vector;

	EXPECT_EQ(set_desc_affinity(&descs[200], &cpu1), 0x2u);
	int start = irq_cfg_of(200)->vector;
	EXPECT_EQ(start % 4, 0);
	for (unsigned k = 0; k < 4; k++) {
		EXPECT_EQ(table(1, start + (int)k), 200 + (int)k) << k;
		EXPECT_EQ(table(0, old_start + (int)k), 200 + (int)k) << k;	// until cleaned
		EXPECT_TRUE(irq_cfg_of(200 + k)->move_in_progress) << k;
		EXPECT_EQ(cpumask_bits(&descs[200 + k].affinity)[0], 0x2UL) << k;
	}
	// Each line completes its own move when it first arrives at its new
	// vector, the old ones are cleaned up, and the block can move again.
	for (unsigned k = 0; k < 4; k++) {
		cpu_now = 1;
		__irq_complete_move(&descs[200 + k], (unsigned)start + k);
		EXPECT_FALSE(irq_cfg_of(200 + k)->move_in_progress) << k;
		EXPECT_EQ(irq_cfg_of(200 + k)->move_cleanup_count, 1u) << k;
	}
	cpu_now = 0;
	smp_irq_move_cleanup_interrupt(nullptr);
	for (unsigned k = 0; k < 4; k++) {
		EXPECT_EQ(table(0, old_start + (int)k), -1) << k;
		EXPECT_EQ(table(1, start + (int)k), 200 + (int)k) << k;
		EXPECT_EQ(irq_cfg_of(200 + k)->move_cleanup_count, 0u) << k;
	}
	EXPECT_EQ(set_desc_affinity(&descs[200], &cpu0), 0x1u);

	// Asked through a later line, the same block moves from its first
	// line, and the line above the block stays where it is.
	for (unsigned k = 0; k < 4; k++) {
		cpu_now = 0;
		__irq_complete_move(&descs[200 + k], (unsigned)irq_cfg_of(200)->vector + k);
	}
	cpu_now = 1;
	smp_irq_move_cleanup_interrupt(nullptr);
	ASSERT_EQ(assign_irq_vector_block(204, 1, &cpu0), 0);
	int above = irq_cfg_of(204)->vector;
	EXPECT_EQ(set_desc_affinity(&descs[202], &cpu1), 0x2u);
	start = irq_cfg_of(200)->vector;
	EXPECT_EQ(start % 4, 0);
	for (unsigned k = 0; k < 4; k++) {
		EXPECT_EQ(irq_cfg_of(200 + k)->vector, start) << k;
		EXPECT_EQ(table(1, start + (int)k), 200 + (int)k) << k;
		EXPECT_EQ(cpumask_bits(&descs[200 + k].affinity)[0], 0x2UL) << k;
	}
	EXPECT_EQ(irq_cfg_of(204)->vector, above);
	EXPECT_FALSE(irq_cfg_of(204)->move_in_progress);

	// A line without a block moves alone.
	ASSERT_EQ(assign_irq_vector_block(210, 1, &cpu0), 0);
	EXPECT_EQ(set_desc_affinity(&descs[210], &cpu1), 0x2u);
	EXPECT_EQ(table(1, irq_cfg_of(210)->vector), 210);
	EXPECT_EQ(irq_cfg_of(211)->vector, 0);
	// No online processor asked for: no destination, nothing moves.
	cpumask cpu5 = only(5);
	EXPECT_EQ(set_desc_affinity(&descs[220], &cpu5), BAD_DESTINATION);
}

// An old vector still requested at the local APIC is served first: the
// clean-up resends itself and frees the entry only the next time.
TEST_F(Vectors, CleanupWaitsForAStillRequestedOldVector)
{
	boot(false, 0x3, true);
	cpumask cpu0 = only(0), cpu1 = only(1);
	irq_cfg *cfg = irq_cfg_of(150);
	ASSERT_EQ(assign_irq_vector(150, cfg, &cpu0), 0);
	int old_vector = cfg->vector;
	ASSERT_EQ(assign_irq_vector(150, cfg, &cpu1), 0);
	cpu_now = 1;
	__irq_complete_move(irq_to_desc(150), cfg->vector);
	ipis.clear();

	cpu_now = 0;
	irr_words[old_vector / 32] = 1u << (old_vector % 32);
	smp_irq_move_cleanup_interrupt(nullptr);
	EXPECT_EQ(table(0, old_vector), 150);
	EXPECT_EQ(cfg->move_cleanup_count, 1u);
	ASSERT_EQ(ipis.size(), 1u);
	EXPECT_EQ(ipis[0], std::make_pair(1UL, (int)IRQ_MOVE_CLEANUP_VECTOR));

	irr_words[old_vector / 32] = 0;
	smp_irq_move_cleanup_interrupt(nullptr);
	EXPECT_EQ(table(0, old_vector), -1);
	EXPECT_EQ(cfg->move_cleanup_count, 0u);
	EXPECT_EQ(ipis.size(), 1u);
}

TEST_F(Vectors, ReleaseDuringAMoveFreesBothVectors)
{
	boot(false, 0x3, true);
	cpumask cpu0 = only(0), cpu1 = only(1);
	irq_cfg *cfg = irq_cfg_of(130);
	ASSERT_EQ(assign_irq_vector(130, cfg, &cpu0), 0);
	int old_vector = cfg->vector;
	ASSERT_EQ(assign_irq_vector(130, cfg, &cpu1), 0);
	int new_vector = cfg->vector;
	__clear_irq_vector(130, cfg);
	EXPECT_EQ(table(0, old_vector), -1);
	EXPECT_EQ(table(1, new_vector), -1);
	EXPECT_EQ(cfg->vector, 0);
	EXPECT_FALSE(cfg->move_in_progress);
	EXPECT_TRUE(cpumask_empty(&cfg->domain));
}

TEST_F(Vectors, OnlinedProcessorRebuildsItsTable)
{
	boot(false, 0x1);
	ASSERT_EQ(assign_irq_vector(140, irq_cfg_of(140), cpu_online_mask), 0);
	int v = irq_cfg_of(140)->vector;
	EXPECT_EQ(table(2, v), -1);	// offline when assigned
	table(2, 0x90) = 77;		// stale from before it went offline
	online_word |= 1UL << 2;
	__setup_vector_irq(2);
	EXPECT_EQ(table(2, v), 140);
	EXPECT_EQ(table(2, 0x90), -1);
	EXPECT_EQ(table(2, 0x35), 5);
}

// Each line of an MSI block is entered at the vector it is served at.
TEST_F(Vectors, OnlinedProcessorEntersEveryLineOfABlock)
{
	boot(true, 0x1);
	msi_desc msi = {};
	msi.msi_attrib.multiple = 2;
	msi.irq = 200;
	for (unsigned k = 0; k < 4; k++)
		descs[200 + k].msi = &msi;
	ASSERT_EQ(assign_irq_vector_block(200, 4, cpu_online_mask), 0);
	int start = irq_cfg_of(200)->vector;
	online_word |= 1UL << 2;
	__setup_vector_irq(2);
	for (int k = 0; k < 4; k++)
		EXPECT_EQ(table(2, start + k), 200 + k) << k;
}

TEST_F(Vectors, DynamicLinesComeFromAboveTheGsiRange)
{
	nr_irqs_gsi = 24;
	int a = create_irq();
	EXPECT_EQ(a, 24);
	EXPECT_NE(irq_cfg_of(24)->vector, 0);
	EXPECT_EQ(create_irq_nr(0, 1, 0), 25);
	// Several lines at once need the block allocator.
	EXPECT_EQ(create_irq_nr(0, 4, 0), 0);
	boot(true, 0x1);
	ASSERT_EQ(assign_irq_vector(26, irq_cfg_of(26), cpu_online_mask), 0);
	EXPECT_EQ(create_irq_nr(24, 4, 0), 27);	// 26 already has a vector
	destroy_irq(27);
	EXPECT_EQ(irq_cfg_of(27)->vector, 0);
	nr_irqs_gsi = 16;
}
// A device function with MSI descriptors of its own.
struct MsiDevice {
	pci_dev dev = {};
	msi_desc entries[4] = {};
	explicit MsiDevice(int n, bool msix)
	{
		INIT_LIST_HEAD(&dev.msi_list);
		for (int i = 0; i < n; i++) {
			entries[i].msi_attrib.is_msix = msix;
			list_add_tail(&entries[i].list, &dev.msi_list);
		}
	}
};

TEST_F(Vectors, MsiMessageCarriesVectorModesAndDestination)
{
	struct {
		u32 delivery, dest_mode;
		u32 address_lo, data;
	} cases[] = {
		{0, 0, 0xfee03000, 0x4000 | 69},
		{1, 1, 0xfee0300c, 0x4100 | 69},
		{0, 1, 0xfee03004, 0x4000 | 69},
	};
	for (auto c : cases) {
		boot(false, 0x3);
		test_apic.irq_delivery_mode = c.delivery;
		test_apic.irq_dest_mode = c.dest_mode;
		msi_msg m = {1, 1, 1};
		ASSERT_EQ(msi_compose_msg(nullptr, 100, 1, &m), 0);
		EXPECT_EQ(m.address_lo, c.address_lo) << c.delivery << c.dest_mode;
		EXPECT_EQ(m.address_hi, 0u);
		EXPECT_EQ(m.data, c.data) << c.delivery << c.dest_mode;
	}
	test_apic.irq_delivery_mode = test_apic.irq_dest_mode = 0;
	disable_apic = 1;
	msi_msg m;
	EXPECT_EQ(msi_compose_msg(nullptr, 101, 1, &m), -ENXIO);
	EXPECT_EQ(irq_cfg_of(101)->vector, 0);
}

TEST_F(Vectors, PlainMsiBlocksAndTheirFallbackAnswers)
{
	nr_irqs_gsi = 24;
	{
		MsiDevice d(1, false);
		EXPECT_EQ(arch_setup_msi_irqs(&d.dev, 3, PCI_CAP_ID_MSI), 1);	// not block capable
	}
	boot(true, 0x3, true);
	MsiDevice d(1, false);
	ASSERT_EQ(arch_setup_msi_irqs(&d.dev, 3, PCI_CAP_ID_MSI), 0);
	msi_desc &e = d.entries[0];
	EXPECT_EQ(e.irq, 24u);
	EXPECT_EQ(e.msi_attrib.multiple, 2);
	int start = irq_cfg_of(24)->vector;
	EXPECT_EQ(start % 4, 0);
	EXPECT_EQ(msi_written[24].data & 0xff, (u32)start);
	for (unsigned k = 0; k < 4; k++) {
		EXPECT_EQ(descs[24 + k].msi, &e);
		ASSERT_NE(chip_of[24 + k], nullptr);
		EXPECT_STREQ(chip_of[24 + k]->name, "PCI-MSI");
	}
	// The new affinity reaches the device: vector and destination only.
	msi_written[24].address_lo |= 0x8;
	cpumask cpu1 = only(1);
	ASSERT_EQ(chip_of[24]->set_affinity(24, &cpu1), 0);
	EXPECT_EQ(msi_written[24].data & 0xff, (u32)irq_cfg_of(24)->vector);
	EXPECT_NE(irq_cfg_of(24)->vector, start);
	EXPECT_EQ(msi_written[24].address_lo, 0xfee02008u);
	// Every vector of the block comes free again, on the old processor
	// too once the move has completed there.
	int moved = irq_cfg_of(24)->vector;
	arch_teardown_msi_irqs(&d.dev);
	for (unsigned k = 0; k < 4; k++) {
		EXPECT_EQ(irq_cfg_of(24 + k)->vector, 0) << k;
		EXPECT_EQ(table(1, moved + (int)k), -1) << k;
		EXPECT_EQ(table(0, start + (int)k), -1) << k;
	}

	// No run of eight vectors left: the layer may retry with four; a
	// single vector has nothing to fall back to.
	boot(true, 0x1);
	for (int v = FIRST_DEVICE_VECTOR; v < 256; v++)
		table(0, v) = 999;
	MsiDevice full(1, false);
	EXPECT_EQ(arch_setup_msi_irqs(&full.dev, 6, PCI_CAP_ID_MSI), 4);
	EXPECT_EQ(arch_setup_msi_irqs(&full.dev, 1, PCI_CAP_ID_MSI), -ENOSPC);
	nr_irqs_gsi = 16;
}

TEST_F(Vectors, MsiXEntriesGetALineEachAndAFailedOneKeepsNone)
{
	nr_irqs_gsi = 24;
	MsiDevice d(2, true);
	ASSERT_EQ(arch_setup_msi_irqs(&d.dev, 2, PCI_CAP_ID_MSIX), 0);
	EXPECT_EQ(d.entries[0].irq, 24u);
	EXPECT_EQ(d.entries[1].irq, 25u);
	EXPECT_NE(msi_written[25].data & 0xff, msi_written[24].data & 0xff);

	// The message cannot be composed: the line just created is released
	// and its entry does not count as set up.
	boot(false, 0x1);
	disable_apic = 1;
	MsiDevice f(2, true);
	EXPECT_EQ(arch_setup_msi_irqs(&f.dev, 2, PCI_CAP_ID_MSIX), -ENXIO);
	EXPECT_EQ(f.entries[0].irq, 0u);
	EXPECT_EQ(irq_cfg_of(24)->vector, 0);
	nr_irqs_gsi = 16;
}

// A new affinity written from process context waits for the line's next
// interrupt; the acknowledgement of a message-signalled line carries it
// out, as the IO-APIC's does.
TEST_F(Vectors, MessageLinesMoveAtTheirNextAcknowledgement)
{
	nr_irqs_gsi = 24;
	boot(false, 0x3, true);
	MsiDevice d(1, false);
	ASSERT_EQ(arch_setup_msi_irqs(&d.dev, 1, PCI_CAP_ID_MSI), 0);
	pci_dev ht = {};
	ASSERT_EQ(arch_setup_ht_irq(40, &ht), 0);
	cpumask cpu1 = only(1);
	for (unsigned irq : {24u, 40u}) {
		irq_desc *desc = &descs[irq];
		int old_vector = irq_cfg_of(irq)->vector;
		desc->status |= IRQ_AFFINITY_PENDING;
		cpumask_copy(&desc->pending_affinity, &cpu1);
		ASSERT_NE(chip_of[irq], nullptr);
		chip_of[irq]->ack(irq);
		EXPECT_FALSE(desc->status & IRQ_AFFINITY_PENDING) << irq;
		EXPECT_EQ(cpumask_bits(&irq_cfg_of(irq)->domain)[0], 0x2UL) << irq;
		EXPECT_NE(irq_cfg_of(irq)->vector, old_vector) << irq;
		EXPECT_EQ(table(1, irq_cfg_of(irq)->vector), (int)irq) << irq;
	}
	EXPECT_EQ(msi_written[24].address_lo & 0xff000u, 0x2000u);
	EXPECT_EQ(msi_written[24].data & 0xff, (u32)irq_cfg_of(24)->vector);
	EXPECT_EQ(ht_written[40].address_lo & 0xff00u, 0x200u);
	nr_irqs_gsi = 16;
}

// A resend raises the line asked for on the first processor of its
// domain; a later line of an MSI block sits above the block's first vector.
TEST_F(Vectors, RetriggerSendsTheVectorTheLineIsServedAt)
{
	nr_irqs_gsi = 24;
	boot(true, 0x3, true);
	MsiDevice d(1, false);
	ASSERT_EQ(arch_setup_msi_irqs(&d.dev, 4, PCI_CAP_ID_MSI), 0);
	int start = irq_cfg_of(24)->vector;
	cpumask cpu1 = only(1);
	ASSERT_EQ(assign_irq_vector(40, irq_cfg_of(40), &cpu1), 0);
	struct {
		unsigned irq;
		unsigned long cpus;
		int vector;
	} cases[] = {{24, 0x1, start}, {26, 0x1, start + 2}, {27, 0x1, start + 3}, {40, 0x2, irq_cfg_of(40)->vector}};
	for (auto c : cases) {
		ipis.clear();
		EXPECT_EQ(ioapic_retrigger_irq(c.irq), 1);
		ASSERT_EQ(ipis.size(), 1u) << c.irq;
		EXPECT_EQ(ipis[0], std::make_pair(c.cpus, c.vector)) << c.irq;
	}
	ASSERT_NE(chip_of[26], nullptr);
	EXPECT_EQ(chip_of[26]->retrigger, ioapic_retrigger_irq);
	nr_irqs_gsi = 16;
}

TEST_F(Vectors, HtMessageAndItsNewAffinity)
{
	boot(false, 0x3, true);
	test_apic.irq_delivery_mode = 1;
	test_apic.irq_dest_mode = 1;
	pci_dev dev = {};
	ASSERT_EQ(arch_setup_ht_irq(40, &dev), 0);
	int v = irq_cfg_of(40)->vector;
	EXPECT_EQ(ht_written[40].address_lo, 0xf8000000u | (u32)v << 16 | 0x1u << 8 | 0x40 | 0x04 | 0x01);
	EXPECT_EQ(ht_written[40].address_hi, 0u);
	irq_chip *chip = chip_of[40];
	ASSERT_NE(chip, nullptr);
	EXPECT_STREQ(chip->name, "PCI-HT");
	EXPECT_NE(chip->retrigger, nullptr);

	// Bits 24-31 of the high word are not the destination's.
	ht_written[40].address_hi = 0xab000000;
	cpumask cpu1 = only(1);
	ASSERT_EQ(chip->set_affinity(40, &cpu1), 0);
	int nv = irq_cfg_of(40)->vector;
	EXPECT_EQ(ht_written[40].address_lo, 0xf8000000u | (u32)nv << 16 | 0x2u << 8 | 0x40 | 0x04 | 0x01);
	EXPECT_EQ(ht_written[40].address_hi, 0xab000000u);
	// A move still in progress refuses the next one.
	cpumask cpu0 = only(0);
	EXPECT_EQ(chip->set_affinity(40, &cpu0), -1);

	disable_apic = 1;
	EXPECT_EQ(arch_setup_ht_irq(41, &dev), -ENXIO);
	test_apic.irq_delivery_mode = test_apic.irq_dest_mode = 0;
}
}  // namespace
