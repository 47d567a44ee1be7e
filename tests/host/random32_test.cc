// The fast pseudo-random generator (lib/random32.cc): the generator step
// against its definition, seeding from the tick count and from the
// entropy pool, mixing in entropy, and the per-processor states.
#include <gtest/gtest.h>
#include <cstring>
#include "vorix/random.h"

// The tick count, the processor number and the entropy pool as the test
// sets them.
namespace {
int current_cpu;
unsigned char entropy_fill;
}
extern "C" {
volatile unsigned long jiffies;
int raw_smp_processor_id(void) { return current_cpu; }
void get_random_bytes(void *buf, int nbytes) { memset(buf, entropy_fill, nbytes); }
}

namespace {

constexpr int ncpus = 8;

// The three-component Tausworthe generator, written out.
u32 ref_step(rnd_state &s)
{
	s.s1 = ((s.s1 & 0xfffffffeu) << 12) ^ (((s.s1 << 13) ^ s.s1) >> 19);
	s.s2 = ((s.s2 & 0xfffffff8u) << 4) ^ (((s.s2 << 2) ^ s.s2) >> 25);
	s.s3 = ((s.s3 & 0xfffffff0u) << 17) ^ (((s.s3 << 3) ^ s.s3) >> 11);
	return s.s1 ^ s.s2 ^ s.s3;
}

u32 seed(u32 x, u32 m) { return x < m ? x + m : x; }

// What every processor's state must be after random32_init.
void init_model(rnd_state (&m)[ncpus], unsigned long ticks)
{
	for (int i = 0; i < ncpus; i++) {
		u32 v = (u32)(i + ticks) * 69069u;
		m[i].s1 = seed(v, 2);
		m[i].s2 = seed(m[i].s1 * 69069u, 8);
		m[i].s3 = seed(m[i].s2 * 69069u, 16);
		for (int j = 0; j < 6; j++)
			ref_step(m[i]);
	}
}

void expect_outputs(rnd_state (&m)[ncpus], int n)
{
	for (int k = 0; k < n; k++) {
		for (int cpu = 0; cpu < ncpus; cpu++) {
			current_cpu = cpu;
			ASSERT_EQ(random32(), ref_step(m[cpu])) << "cpu " << cpu << " call " << k;
		}
	}
}

TEST(Random32, StepMatchesTheDefinition)
{
	rnd_state s = {0x12345678, 0x9abcdef0, 0x0fedcba9};
	rnd_state r = s;
	for (int i = 0; i < 10000; i++)
		ASSERT_EQ(__random32(&s), ref_step(r));
	EXPECT_EQ(memcmp(&s, &r, sizeof(s)), 0);
}

TEST(Random32, LowerBoundsKeepEveryComponentAlive)
{
	// One below each bound, a component's register empties at once and
	// stays empty: the generator then returns 0 for ever.
	rnd_state dead = {1, 7, 15};
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(__random32(&dead), 0u);
	rnd_state alive = {2, 8, 16};
	u32 seen = 0;
	for (int i = 0; i < 5; i++)
		seen |= __random32(&alive);
	EXPECT_NE(seen, 0u);
	EXPECT_TRUE(alive.s1 && alive.s2 && alive.s3);
}

TEST(Random32, SeededFromTheTickCountPerProcessor)
{
	for (unsigned long ticks : {0UL, 12345UL, (unsigned long)-3}) {
		jiffies = ticks;
		ASSERT_EQ(random32_init(), 0);
		rnd_state m[ncpus];
		init_model(m, ticks);
		// A tick count of -i makes processor i's seed 0: still a
		// working generator.
		for (auto &s : m)
			EXPECT_TRUE(s.s1 >= 2 && s.s2 >= 8 && s.s3 >= 16);
		expect_outputs(m, 50);
	}
}

TEST(Random32, ReseedFromTheEntropyPool)
{
	for (unsigned char fill : {0x00, 0x01, 0xa7}) {
		entropy_fill = fill;
		ASSERT_EQ(random32_reseed(), 0);
		u32 word;
		memset(&word, fill, sizeof(word));
		rnd_state m[ncpus];
		for (auto &s : m) {
			s = {seed(word, 2), seed(word, 8), seed(word, 16)};
			ref_step(s);
		}
		expect_outputs(m, 20);
	}
	// A zero pool still gives 2, 8 and 16, and a generator that runs.
	entropy_fill = 0;
	ASSERT_EQ(random32_reseed(), 0);
	current_cpu = 0;
	u32 a = random32(), b = random32();
	EXPECT_NE(a, b);
}

TEST(Random32, SrandomMixesIntoEveryProcessor)
{
	jiffies = 777;
	ASSERT_EQ(random32_init(), 0);
	rnd_state m[ncpus];
	init_model(m, 777);
	for (u32 e : {0u, 0xdeadbeefu}) {
		srandom32(e);
		for (auto &s : m)
			s.s1 = seed(s.s1 ^ e, 2);
		expect_outputs(m, 10);
	}
	// Entropy equal to s1 would clear it: the bound puts it back.
	u32 e = m[3].s1;
	srandom32(e);
	for (auto &s : m)
		s.s1 = seed(s.s1 ^ e, 2);
	EXPECT_EQ(m[3].s1, 2u);
	expect_outputs(m, 10);
}

} // namespace
