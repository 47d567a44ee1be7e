// Per-processor state of the fast generator, seeded from the tick count at
// start-up and from the entropy pool once it has gathered something.
// Unlocked: a racing update only perturbs the sequence.
#include "vorix/config.h"
#include "vorix/init.h"
#include "vorix/jiffies.h"
#include "vorix/random.h"
#include "vorix/sched.h"

// One cache line each, indexed by processor number. Every slot is seeded,
// so a processor that comes up later finds a valid state.
struct rnd_state_slot {
	rnd_state s;
} __aligned(64);
static rnd_state_slot net_rand_state[NR_CPUS];

// Keeps a seed word at or above the generator's lower bound m: below it
// the component's shift register collapses to zero and stays there.
static inline u32 __seed(u32 x, u32 m) { return x < m ? x + m : x; }

extern "C" {
u32 __random32(rnd_state *state)
{
	u32 s1 = state->s1, s2 = state->s2, s3 = state->s3;
	s1 = ((s1 & 0xfffffffeu) << 12) ^ (((s1 << 13) ^ s1) >> 19);
	s2 = ((s2 & 0xfffffff8u) << 4) ^ (((s2 << 2) ^ s2) >> 25);
	s3 = ((s3 & 0xfffffff0u) << 17) ^ (((s3 << 3) ^ s3) >> 11);
	state->s1 = s1;
	state->s2 = s2;
	state->s3 = s3;
	return s1 ^ s2 ^ s3;
}

u32 random32(void)
{
	return __random32(&net_rand_state[smp_processor_id()].s);
}

void srandom32(u32 entropy)
{
	for (int i = 0; i < NR_CPUS; i++) {
		rnd_state *state = &net_rand_state[i].s;
		state->s1 = __seed(state->s1 ^ entropy, 2);
	}
}
}

extern "C" int __init random32_init(void)
{
	for (int i = 0; i < NR_CPUS; i++) {
		rnd_state *state = &net_rand_state[i].s;
		u32 v = (u32)(i + jiffies) * 69069u;
		state->s1 = __seed(v, 2);
		state->s2 = __seed(state->s1 * 69069u, 8);
		state->s3 = __seed(state->s2 * 69069u, 16);
		// Warm up past the correlated first outputs.
		for (int j = 0; j < 6; j++)
			__random32(state);
	}
	return 0;
}
core_initcall(random32_init);

extern "C" int __init random32_reseed(void)
{
	for (int i = 0; i < NR_CPUS; i++) {
		rnd_state *state = &net_rand_state[i].s;
		u32 seeds[3];
		get_random_bytes(seeds, sizeof(seeds));
		state->s1 = __seed(seeds[0], 2);
		state->s2 = __seed(seeds[1], 8);
		state->s3 = __seed(seeds[2], 16);
		__random32(state);
	}
	return 0;
}
late_initcall(random32_reseed);
