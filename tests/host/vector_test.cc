// Vector allocation over simulated processors: each processor has its own
// vector table (reached through its own per-CPU offset), the online set and
// the APIC driver's sharing domain are the test's. Covers the spreading
// and block allocators' sequences, alignment and exhaustion, the two-phase
// move with its clean-up IPI, release during a move, rebuilding an
// onlined processor's table, and dynamic line runs.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "asm/apic.h"
#include "asm/cpuinfo.h"
#include "asm/hw_irq.h"
#include "asm/irq_cfg.h"
#include "asm/traps.h"
#include "vorix/errno.h"
#include "vorix/irqdesc.h"
#include "vorix/msi.h"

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
	// A line without a block moves alone.
	ASSERT_EQ(assign_irq_vector_block(210, 1, &cpu0), 0);
	EXPECT_EQ(set_desc_affinity(&descs[210], &cpu1), 0x2u);
	EXPECT_EQ(table(1, irq_cfg_of(210)->vector), 210);
	EXPECT_EQ(irq_cfg_of(211)->vector, 0);
	// No online processor asked for: no destination, nothing moves.
	cpumask cpu5 = only(5);
	EXPECT_EQ(set_desc_affinity(&descs[220], &cpu5), BAD_DESTINATION);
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
}  // namespace
