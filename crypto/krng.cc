// "stdrng": random bytes straight from the kernel's entropy pool.
#include "crypto/rng.h"
#include "vorix/init.h"
#include "vorix/random.h"

// Registers a generator at device initcall that fills each request from get_random_bytes and keeps
// no state of its own, so reset has nothing to do and a seedsize of 0 asks for no seed.
static int krng_get_random(crypto_rng *, u8 *rdata, unsigned int dlen)
{
	get_random_bytes(rdata, (int)dlen);
	return 0;
}

static int krng_reset(crypto_rng *, u8 *, unsigned int) { return 0; }

static crypto_alg krng_alg = {
	.flags = CRYPTO_ALG_TYPE_RNG,
	.priority = 200,
	.name = "stdrng",
	.driver_name = "krng",
	.type = &crypto_rng_type,
	.u = {.rng = {.rng_make_random = krng_get_random, .rng_reset = krng_reset, .seedsize = 0}},
};

extern "C" int krng_mod_init(void) { return crypto_register_alg(&krng_alg); }
device_initcall(krng_mod_init);
