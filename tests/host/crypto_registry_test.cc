// The crypto registry, templates, spawns and manager (crypto/api.cc,
// crypto/algapi.cc, crypto/algboss.cc, crypto/testmgr.cc): look-up by
// name and priority, registration checks, instances built on demand and
// torn down with what they stand on, self-test verdicts, the manager's
// name parser and bad names that must end cleanly.
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include "crypto/aead.h"
#include "crypto/compress.h"
#include "crypto/hash.h"
#include "crypto/internal.h"
#include "crypto_env.h"
#include "host_support.h"
#include "vorix/completion.h"
#include "vorix/notifier.h"

namespace {
// Runs once at the next larval wait of a look-up, before it looks at the
// completion: a verdict can arrive while a user waits.
void (*before_larval_wait)();
} // namespace

// Stands in for the blocking wait: it runs a pending hook, then only polls, so the timeout
// argument is unused and nothing sleeps. It returns 1 when the completion has been signalled and
// 0, the "timed out" answer, when it has not. A larval nobody completes therefore times out at
// once.
extern "C" long wait_for_completion_interruptible_timeout(completion *x, unsigned long)
{
	if (void (*hook)() = before_larval_wait) {
		// The hook is cleared before it runs, so a nested wait started from inside the hook cannot
		// run it again.
		before_larval_wait = nullptr;
		hook();
	}
	return try_wait_for_completion(x) ? 1 : 0;
}

namespace {

// The whole state of the toy hash is one u32 held in the descriptor context, which is why toy()
// sets descsize to 4.
int toy_init(shash_desc *desc)
{
	*(u32 *)shash_desc_ctx(desc) = 0;
	return 0;
}
// Adds up the bytes, wrapping modulo 2^32; the input 1, 2, 3 leaves 6. An empty update changes
// nothing.
int toy_update(shash_desc *desc, const u8 *data, unsigned int len)
{
	for (unsigned int i = 0; i < len; i++)
		*(u32 *)shash_desc_ctx(desc) += data[i];
	return 0;
}
int toy_final(shash_desc *desc, u8 *out)
{
	std::memcpy(out, shash_desc_ctx(desc), 4);
	return 0;
}

// Builds a hash record that registration accepts unless a test spoils a field. The record starts
// zeroed and at most CRYPTO_MAX_ALG_NAME - 1 characters are copied, so both names stay terminated
// even when the source is too long. The caller must keep the returned record alive while it is
// registered.
shash_alg toy(const char *name, const char *driver, int priority)
{
	shash_alg a{};
	a.init = toy_init;
	a.update = toy_update;
	a.final = toy_final;
	a.descsize = 4;
	a.digestsize = 4;
	a.base.blocksize = 1;
	a.base.priority = priority;
	std::strncpy(a.base.name, name, CRYPTO_MAX_ALG_NAME - 1);
	std::strncpy(a.base.driver_name, driver, CRYPTO_MAX_ALG_NAME - 1);
	return a;
}

// Allocates a hash by name and reports which driver was chosen, or "error " plus the negative
// code, so one string comparison covers success and failure. An allocation can build a missing
// instance as a side effect, and that instance stays registered after the transform is freed.
std::string driver_of(const char *name)
{
	crypto_shash *tfm = crypto_alloc_shash(name, 0, 0);
	if (IS_ERR(tfm))
		return "error " + std::to_string(PTR_ERR(tfm));
	// The name is copied into a string while the transform still holds its algorithm.
	std::string d = crypto_tfm_alg_driver_name(crypto_shash_tfm(tfm));
	crypto_free_shash(tfm);
	return d;
}

// Every entry on the list is a live, tested algorithm: no larval, no
// dead or dying entry, nothing half-registered.
void expect_clean_list()
{
	crypto_alg *alg;
	list_for_each_entry(alg, &crypto_alg_list, list) {
		EXPECT_FALSE(alg->flags & (CRYPTO_ALG_LARVAL | CRYPTO_ALG_DEAD)) << alg->driver_name;
	}
}

// Walks the list directly instead of using a look-up, because a look-up such as driver_of() could
// build the very instance whose absence is being checked.
bool on_list(const char *driver)
{
	crypto_alg *alg;
	list_for_each_entry(alg, &crypto_alg_list, list) {
		if (!std::strcmp(alg->driver_name, driver))
			return true;
	}
	return false;
}

TEST(CryptoRegistry, BuiltInsArePassedAndHighestPriorityWins)
{
	for (const char *d : {"md5-generic", "sha1-generic", "crc32c-generic", "krng"}) {
		crypto_alg *alg = crypto_alg_lookup(d, 0, 0);
		ASSERT_TRUE(alg) << d;
		EXPECT_TRUE(alg->flags & CRYPTO_ALG_TESTED) << d;
		// A successful look-up returns a reference, which has to be given back.
		crypto_mod_put(alg);
	}

	// Empties the captured log so that the search below sees only messages from these
	// registrations.
	host_log_take();
	shash_alg low = toy("t-prio", "t-prio-low", 0), high = toy("t-prio", "t-prio-high", 100);
	shash_alg tie_a = toy("t-tie", "t-tie-a", 5), tie_b = toy("t-tie", "t-tie-b", 5);
	// The high-priority hash goes in first, so its win over the later one comes from priority and
	// not from age. The tied pair has equal priorities, and there the later registration, t-tie-b,
	// wins.
	ASSERT_EQ(0, crypto_register_shash(&high));
	ASSERT_EQ(0, crypto_register_shash(&low));
	ASSERT_EQ(0, crypto_register_shash(&tie_a));
	ASSERT_EQ(0, crypto_register_shash(&tie_b));
	EXPECT_NE(std::string::npos, host_log_take().find("alg: No test for t-prio (t-prio-low)"));
	EXPECT_EQ("t-prio-high", driver_of("t-prio"));
	EXPECT_EQ("t-prio-low", driver_of("t-prio-low"));
	EXPECT_EQ("t-tie-b", driver_of("t-tie"));
	for (shash_alg *a : {&high, &low, &tie_a, &tie_b})
		EXPECT_EQ(0, crypto_unregister_shash(a));
	// A second removal finds nothing on the list and must report that, not unlink the entry twice.
	EXPECT_EQ(-ENOENT, crypto_unregister_shash(&low));
	expect_clean_list();
}

TEST(CryptoRegistry, RegistrationChecks)
{
	// Each row alters one property of a valid toy hash. An alignmask must be a power of two minus
	// one: 3 (binary 11) passes and 5 (binary 101) does not. A block size of 512 passes and 513 is
	// refused.
	struct {
		const char *name;
		const char *driver;
		unsigned int alignmask, blocksize;
		int priority;
		int want;
	} cases[] = {
		{"t-chk-a3", "t-chk-a3-d", 3, 1, 0, 0},
		{"t-chk-a5", "t-chk-a5-d", 5, 1, 0, -EINVAL},
		{"t-chk-b512", "t-chk-b512-d", 0, 512, 0, 0},
		{"t-chk-b513", "t-chk-b513-d", 0, 513, 0, -EINVAL},
		{"t-chk-neg", "t-chk-neg-d", 0, 1, -1, -EINVAL},
		{"t-chk-clash", "sha1", 0, 1, 0, -EEXIST},	 // driver = a generic name
		{"sha1-generic", "t-chk-clash2", 0, 1, 0, -EEXIST}, // generic = a driver name
		{"t-chk-wide", "t-chk-wide-d", 127, 1, 0, -EINVAL}, // alignment the hash kind cannot give
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		shash_alg a = toy(c.name, c.driver, c.priority);
		a.base.alignmask = c.alignmask;
		a.base.blocksize = c.blocksize;
		ASSERT_EQ(c.want, crypto_register_shash(&a));
		if (!c.want) {
			// The record is already on the list, so registering it again must be refused without
			// disturbing the entry, which the next line then removes normally.
			EXPECT_EQ(-EEXIST, crypto_register_alg(&a.base));
			EXPECT_EQ(0, crypto_unregister_shash(&a));
		}
		// Holds for the refused rows too. In the "sha1" row the built-in does not match, because
		// its driver name is sha1-generic.
		EXPECT_FALSE(on_list(c.driver));
	}

	shash_alg big = toy("t-chk-big", "t-chk-big-d", 0);
	big.digestsize = 513;
	EXPECT_EQ(-EINVAL, crypto_register_shash(&big));

	// An empty driver name is formed from the name, while it fits.
	std::string n55(55, 'n'), n56(56, 'n');
	// The suffix "-generic" has 8 characters. With 55 characters the result is 63 plus the
	// terminator, which fills 64 bytes; with 56 it would need 65 and is refused.
	shash_alg a55 = toy(n55.c_str(), "", 0), a56 = toy(n56.c_str(), "", 0);
	ASSERT_EQ(0, crypto_register_shash(&a55));
	EXPECT_EQ(n55 + "-generic", a55.base.driver_name);
	EXPECT_EQ(-ENAMETOOLONG, crypto_register_shash(&a56));
	EXPECT_EQ(0, crypto_unregister_shash(&a55));
	expect_clean_list();
}

TEST(CryptoRegistry, UnknownAndMalformedNamesEndWithEnoent)
{
	// Drops requests recorded by earlier look-ups, so the count of two below belongs to this name
	// alone.
	crypto_host_take_requests();
	EXPECT_EQ("error " + std::to_string(-ENOENT), driver_of("t-no-such"));
	// One failed look-up asks for a module twice: first by the plain name, then with "-all"
	// appended.
	auto req = crypto_host_take_requests();
	ASSERT_EQ(2u, req.size());
	EXPECT_EQ("t-no-such", req[0]);
	EXPECT_EQ("t-no-such-all", req[1]);

	std::string deep_ok, too_deep, overlong;
	for (int i = 0; i < 8; i++)
		deep_ok += "hmac(";
	deep_ok += "md5" + std::string(8, ')');
	too_deep = "hmac(" + deep_ok.substr(0, deep_ok.size() - 3) + "sha1" + std::string(9, ')');
	// Nine layers over sha1 give a name of 45 + 4 + 9 = 58 characters, which fits in 64 bytes, but
	// the driver name on sha1-generic needs 45 + 12 + 9 = 66 and does not. Eight layers over
	// md5-generic need 40 + 11 + 8 = 59 and fit.
	too_deep = std::string("hmac(hmac(hmac(hmac(hmac(hmac(hmac(hmac(hmac(sha1)))))))))");
	for (int i = 0; i < 14; i++)
		overlong += "hmac(";
	// Fourteen layers make 70 + 4 + 14 = 88 characters, so here the requested name itself is
	// already too long.
	overlong += "sha1" + std::string(14, ')');

	// Some of these do not parse, such as a missing bracket or an empty parameter. Others parse
	// but cannot be built, such as "hmac(16)", whose parameter is a number where an algorithm name
	// is needed. The user sees the same -ENOENT for both kinds.
	const char *bad[] = {"cbc(", "foo()", "(bar)", "cbc(aes)", "hmac(", "hmac(sha1", "hmac(crc32c)",
			     "hmac(16)", "hmac(t-no-such)", too_deep.c_str(), overlong.c_str()};
	for (const char *name : bad) {
		SCOPED_TRACE(name);
		EXPECT_EQ("error " + std::to_string(-ENOENT), driver_of(name));
		// Checked inside the loop so that a leftover larval is reported against the name that
		// caused it.
		expect_clean_list();
	}
	// The deepest nesting whose names still fit is built.
	EXPECT_EQ(std::string("hmac(hmac(hmac(hmac(hmac(hmac(hmac(hmac(md5-generic))))))))"), driver_of(deep_ok.c_str()));
}

TEST(CryptoRegistry, FailedSelfTestIsNeverHandedOut)
{
	// Takes the real name md5 at priority 300, so it would win each look-up for md5 if its failed
	// test did not keep it out.
	shash_alg broken = toy("md5", "md5-broken", 300);
	// The digest size has to match what the replacement final writes, and it lets the md5 test
	// vectors apply.
	broken.digestsize = 16;
	broken.final = [](shash_desc *, u8 *out) {
		std::memset(out, 0x42, 16);
		return 0;
	};
	host_log_take();
	// Registration itself succeeds although the self-test fails. The verdict shows only in the
	// missing CRYPTO_ALG_TESTED flag, and the entry still has to be unregistered.
	ASSERT_EQ(0, crypto_register_shash(&broken));
	std::string log = host_log_take();
	EXPECT_NE(std::string::npos, log.find("alg: hash: Test 1 failed for md5-broken")) << log;
	EXPECT_FALSE(broken.base.flags & CRYPTO_ALG_TESTED);
	EXPECT_EQ("md5-generic", driver_of("md5"));
	EXPECT_EQ("error " + std::to_string(-ENOENT), driver_of("md5-broken"));
	EXPECT_EQ(0, crypto_unregister_shash(&broken));
	expect_clean_list();
}

TEST(CryptoRegistry, InstancesFollowABetterInnerAlgorithmAndDieWithIt)
{
	EXPECT_EQ("hmac(sha1-generic)", driver_of("hmac(sha1)"));
	// The transform is already freed here, yet the instance stays listed for later users. That is
	// what makes the removals below observable.
	ASSERT_TRUE(on_list("hmac(sha1-generic)"));

	crypto_alg *gen = crypto_alg_lookup("sha1-generic", 0, 0);
	ASSERT_TRUE(gen);
	// Copying the working sha1 record gives a second implementation that really passes the sha1
	// self-test; a toy hash under that name would fail it. The new driver name and priority are
	// set before registration.
	shash_alg fast = *__crypto_shash_alg(gen);
	crypto_mod_put(gen);
	std::strcpy(fast.base.driver_name, "sha1-fast");
	fast.base.priority = 100;
	ASSERT_EQ(0, crypto_register_shash(&fast));
	EXPECT_TRUE(fast.base.flags & CRYPTO_ALG_TESTED);
	// Passing the test makes sha1-fast the preferred sha1, so the instance built on the older one
	// is removed and the next look-up builds anew on the better one.
	EXPECT_FALSE(on_list("hmac(sha1-generic)"));

	EXPECT_EQ("hmac(sha1-fast)", driver_of("hmac(sha1)"));
	EXPECT_EQ("hmac(hmac(sha1-fast))", driver_of("hmac(hmac(sha1))"));
	// Removing the bottom algorithm has to take down a chain: the inner hmac stands on sha1-fast
	// and the outer hmac stands on the inner one.
	ASSERT_EQ(0, crypto_unregister_shash(&fast));
	EXPECT_FALSE(on_list("hmac(sha1-fast)"));
	EXPECT_FALSE(on_list("hmac(hmac(sha1-fast))"));
	EXPECT_EQ("hmac(sha1-generic)", driver_of("hmac(sha1)"));

	// An equal priority wins too: the newest is the one lookups choose.
	shash_alg same = *__crypto_shash_alg(gen);
	// The copy keeps the priority of sha1-generic, so only the order of registration can decide
	// between the two.
	std::strcpy(same.base.driver_name, "sha1-same");
	ASSERT_EQ(0, crypto_register_shash(&same));
	EXPECT_FALSE(on_list("hmac(sha1-generic)"));
	EXPECT_EQ("hmac(sha1-same)", driver_of("hmac(sha1)"));
	ASSERT_EQ(0, crypto_unregister_shash(&same));
	EXPECT_EQ("hmac(sha1-generic)", driver_of("hmac(sha1)"));
	expect_clean_list();
}

// A template whose instance takes over its inner algorithm's own name
// at a higher priority: the spawn it stands on must survive the verdict
// that removes the other instances on the same inner algorithm.
int boost_create(crypto_template *tmpl, crypto_attr **tb)
{
	// tb[1] holds the first template parameter, the inner algorithm. The look-up returns it with a
	// reference, which is dropped at the end on success and failure alike.
	shash_alg *salg = shash_attr_alg(tb[1], 0, 0);
	if (IS_ERR(salg))
		return (int)PTR_ERR(salg);
	shash_instance *inst =
		(shash_instance *)crypto_alloc_instance2("t-boost", &salg->base, offsetof(shash_instance, alg.base));
	// This is meaningful only when inst is an error pointer; otherwise the value is overwritten by
	// the spawn set-up before it is used.
	int err = (int)PTR_ERR(inst);
	if (!IS_ERR(inst)) {
		// Borrowed only for its three functions. The instance hashes by itself and never calls the
		// inner algorithm; it just stands on it through the spawn.
		shash_alg ops = toy("", "", 0);
		inst->alg.init = ops.init;
		inst->alg.update = ops.update;
		inst->alg.final = ops.final;
		inst->alg.descsize = 4;
		inst->alg.digestsize = 4;
		inst->alg.base.blocksize = 1;
		inst->alg.base.priority = 10;
		// Replaces the instance's generic name with that of the inner algorithm. With priority 10
		// against 0 it then wins look-ups for "t-base", while the driver name stays
		// "t-boost(t-base-a)".
		std::strcpy(inst->alg.base.name, salg->base.name);
		// The spawn lives in the instance's own context and ties the instance to the inner
		// algorithm. It must be in place before the instance is registered, since registration
		// brings the verdict that walks the spawns.
		err = crypto_init_shash_spawn((crypto_shash_spawn *)shash_instance_ctx(inst), salg,
					      shash_crypto_instance(inst));
		if (!err)
			err = shash_register_instance(tmpl, inst);
		// Until registration succeeds the instance belongs to this function, so a failure in
		// either step frees it here.
		if (err)
			shash_free_instance(shash_crypto_instance(inst));
	}
	crypto_mod_put(&salg->base);
	return err;
}

TEST(CryptoRegistry, AReplacementBuiltOnTheOldAlgorithmKeepsItsSpawn)
{
	shash_alg base = toy("t-base", "t-base-a", 0);
	// HMAC needs a digest no longer than a block. The toy digest has 4 bytes, so the default block
	// size of 1 would not do.
	base.base.blocksize = 4;
	base.statesize = 0;
	ASSERT_EQ(0, crypto_register_shash(&base));
	crypto_template boost{};
	boost.free = shash_free_instance;
	boost.create = boost_create;
	std::strcpy(boost.name, "t-boost");
	ASSERT_EQ(0, crypto_register_template(&boost));
	EXPECT_EQ(-EEXIST, crypto_register_template(&boost));

	EXPECT_EQ("hmac(t-base-a)", driver_of("hmac(t-base)"));
	// Called only to get the instance built. It registers under the name t-base and not under the
	// one asked for, so the list is checked instead of the result.
	crypto_has_alg("t-boost(t-base)", 0, 0);
	ASSERT_TRUE(on_list("t-boost(t-base-a)"));
	// The verdict on t-boost displaced the older t-base-a and removed the hmac instance standing
	// on it, but must spare t-boost's own spawn on that same algorithm.
	EXPECT_FALSE(on_list("hmac(t-base-a)"));
	EXPECT_EQ("t-boost(t-base-a)", driver_of("t-base"));

	// Unregistering a template also removes its instances, after which t-base-a is the preferred
	// t-base again.
	crypto_unregister_template(&boost);
	EXPECT_FALSE(on_list("t-boost(t-base-a)"));
	EXPECT_EQ("t-base-a", driver_of("t-base"));
	EXPECT_EQ(0, crypto_unregister_shash(&base));
	expect_clean_list();
}

// Claims the request for "t-stuck" and stops the chain, so no later notifier builds it or
// completes its larval. Other messages pass through. The data is read only once the message type
// has matched.
int stuck_notify(notifier_block *, unsigned long msg, void *data)
{
	crypto_alg *alg = (crypto_alg *)data;
	if (msg == CRYPTO_MSG_ALG_REQUEST && !std::strcmp(alg->name, "t-stuck"))
		return NOTIFY_STOP;
	return NOTIFY_DONE;
}

TEST(CryptoRegistry, ALarvalNobodyCompletesTimesOut)
{
	// Priority 10 places this notifier ahead of those with lower priority, so it can claim the
	// request before them.
	notifier_block nb = {.notifier_call = stuck_notify, .priority = 10};
	ASSERT_EQ(0, crypto_register_notifier(&nb));
	EXPECT_EQ("error " + std::to_string(-ETIMEDOUT), driver_of("t-stuck"));
	EXPECT_EQ(0, crypto_unregister_notifier(&nb));
	expect_clean_list();

	// A probe thread that cannot start leaves the request to nobody.
	crypto_host_fail_kthreads(1);
	// This must be a name with no instance yet: an existing one would be found without starting a
	// thread. The failed start has to end the larval, so the result is -ENOENT and not a timeout.
	EXPECT_EQ("error " + std::to_string(-ENOENT), driver_of("hmac(hmac(hmac(sha1)))"));
	// The failure switch is global and would otherwise stop later tests from building instances.
	crypto_host_fail_kthreads(0);
	expect_clean_list();
}

int again_init(crypto_tfm *) { return -EAGAIN; }

// The first choice is t-again-bad because of its priority. Its init hook answers -EAGAIN, so the
// allocation marks it dying and looks again, this time finding t-again-good. The dying entry can
// still be unregistered normally.
TEST(CryptoRegistry, AnInitThatAsksForRetryHidesTheAlgorithm)
{
	shash_alg good = toy("t-again", "t-again-good", 0), bad = toy("t-again", "t-again-bad", 10);
	bad.base.init = again_init;
	ASSERT_EQ(0, crypto_register_shash(&good));
	ASSERT_EQ(0, crypto_register_shash(&bad));
	EXPECT_EQ("t-again-good", driver_of("t-again"));
	EXPECT_TRUE(bad.base.flags & CRYPTO_ALG_DYING);
	EXPECT_EQ(0, crypto_unregister_shash(&bad));
	EXPECT_EQ(0, crypto_unregister_shash(&good));
}

// A better implementation whose test fails while a user waits on its test
// larval: the user's allocation looks again and gets the one in place,
// through the frontend path and through the older path.
struct fallback_case {
	// Driver name of the implementation whose verdict is held back; fallback_notify() acts on this
	// one only.
	const char *bad;
	// Allocates by the generic name and returns the driver obtained or an error text. It is a
	// plain function pointer, so the lambdas stored here cannot capture anything.
	std::string (*allocate)();
	// Filled in by fallback_notify() during registration and read by the test afterwards.
	std::string seen;
};
// The notifier and the wait hook take no argument of their own, so the current case reaches them
// here. It must be set before the notifier is registered, because fallback_notify() reads it on
// each registration message.
fallback_case *fallback_now;

// Runs inside the registration of the bad implementation. It arms the wait hook and allocates as a
// user would. That user finds the test larval and waits, and the wait delivers the failed verdict,
// so the allocation must look again and find the good one.
int fallback_notify(notifier_block *, unsigned long msg, void *data)
{
	if (msg != CRYPTO_MSG_ALG_REGISTER || std::strcmp(((crypto_alg *)data)->driver_name, fallback_now->bad))
		return NOTIFY_DONE;
	// The manager is held back; the verdict comes during the user's wait.
	before_larval_wait = [] { crypto_alg_tested(fallback_now->bad, -EINVAL); };
	fallback_now->seen = fallback_now->allocate();
	// Disarms the hook in case the allocation never waited; it would otherwise fire in some later
	// wait.
	before_larval_wait = nullptr;
	// Stops the chain so that no later notifier starts a second test of the same algorithm.
	return NOTIFY_STOP;
}

crypto_alg toy_cipher(const char *driver, unsigned int alignmask);

TEST(CryptoRegistry, AUserWaitingOnAFailedTestGetsTheImplementationInPlace)
{
	notifier_block nb = {.notifier_call = fallback_notify, .next = nullptr, .priority = 1};

	shash_alg good = toy("t-fallback", "t-fallback-good", 0), bad = toy("t-fallback", "t-fallback-bad", 10);
	fallback_case c1 = {"t-fallback-bad", [] { return driver_of("t-fallback"); }, ""};
	// Registered before the notifier is installed, so it receives its verdict in the usual way and
	// is ready as the fallback.
	ASSERT_EQ(0, crypto_register_shash(&good));
	fallback_now = &c1;
	ASSERT_EQ(0, crypto_register_notifier(&nb));
	EXPECT_EQ(0, crypto_register_shash(&bad));
	EXPECT_EQ(0, crypto_unregister_notifier(&nb));
	EXPECT_EQ("t-fallback-good", c1.seen);
	EXPECT_FALSE(bad.base.flags & CRYPTO_ALG_TESTED);
	EXPECT_EQ("t-fallback-good", driver_of("t-fallback"));
	EXPECT_EQ(0, crypto_unregister_shash(&bad));
	EXPECT_EQ(0, crypto_unregister_shash(&good));

	// The same scenario again for a cipher, which goes through crypto_alloc_base() instead of the
	// hash frontend.
	crypto_alg cgood = toy_cipher("t-xor-good", 0), cbad = toy_cipher("t-xor-bad", 0);
	cbad.priority = 10;
	fallback_case c2 = {"t-xor-bad",
			    [] {
				    crypto_tfm *tfm = crypto_alloc_base("t-xor", CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
				    if (IS_ERR(tfm))
					    return "error " + std::to_string(PTR_ERR(tfm));
				    std::string d = crypto_tfm_alg_driver_name(tfm);
				    crypto_free_tfm(tfm);
				    return d;
			    },
			    ""};
	ASSERT_EQ(0, crypto_register_alg(&cgood));
	fallback_now = &c2;
	ASSERT_EQ(0, crypto_register_notifier(&nb));
	EXPECT_EQ(0, crypto_register_alg(&cbad));
	EXPECT_EQ(0, crypto_unregister_notifier(&nb));
	EXPECT_EQ("t-xor-good", c2.seen);
	EXPECT_EQ(0, crypto_unregister_alg(&cbad));
	EXPECT_EQ(0, crypto_unregister_alg(&cgood));
	fallback_now = nullptr;
	expect_clean_list();
}

// A single-block cipher that XORs the key into the block and records
// the key address it was given.
const u8 *seen_key;
// Clears all 16 context bytes first, so a shorter key leaves zeros behind it and a previous longer
// key leaves no trace. Only the address in seen_key is kept for checking; the buffer there may be
// gone after the call.
void toy_setkey_c(crypto_tfm *tfm, const u8 *key, unsigned int keylen)
{
	seen_key = key;
	std::memset(crypto_tfm_ctx(tfm), 0, 16);
	std::memcpy(crypto_tfm_ctx(tfm), key, keylen);
}
int toy_cipher_setkey(crypto_tfm *tfm, const u8 *key, unsigned int keylen)
{
	toy_setkey_c(tfm, key, keylen);
	return 0;
}
// Serves for both encryption and decryption, since XOR with the same key undoes itself. Each byte
// depends only on its own position, so dst may equal src.
void toy_crypt(crypto_tfm *tfm, u8 *dst, const u8 *src)
{
	// ORing both addresses tests them together: a low bit set in either one survives the mask and
	// fails the check.
	EXPECT_EQ(0u, ((unsigned long)dst | (unsigned long)src) & tfm->alg->alignmask);
	for (int i = 0; i < 16; i++)
		dst[i] = src[i] ^ ((u8 *)crypto_tfm_ctx(tfm))[i];
}

crypto_alg toy_cipher(const char *driver, unsigned int alignmask)
{
	crypto_alg a{};
	a.flags = CRYPTO_ALG_TYPE_CIPHER;
	a.blocksize = 16;
	a.ctxsize = 16;
	a.alignmask = alignmask;
	std::strcpy(a.name, "t-xor");
	std::strcpy(a.driver_name, driver);
	// The leading numbers are the shortest and longest key, 4 and 8 bytes, followed by set-key,
	// encrypt and decrypt.
	a.u.cipher = {4, 8, toy_cipher_setkey, toy_crypt, toy_crypt};
	return a;
}

TEST(CryptoCipher, KeyLengthsAndAlignment)
{
	crypto_alg c = toy_cipher("t-xor-63", 63), wide = toy_cipher("t-xor-wide", 127);
	host_log_take();
	ASSERT_EQ(0, crypto_register_alg(&c));
	EXPECT_NE(std::string::npos, host_log_take().find("alg: No test for t-xor (t-xor-63)"));
	crypto_tfm *tfm = crypto_alloc_base("t-xor", CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
	ASSERT_FALSE(IS_ERR(tfm));

	// The buffer starts on a 64-byte boundary, so keybuf + 1 is certain to be misaligned for a
	// mask of 63.
	alignas(64) u8 keybuf[32];
	for (int i = 0; i < 32; i++)
		keybuf[i] = (u8)(i + 1);
	// A stale result flag is planted, so the failing call must clear the old result bits before
	// reporting the bad length.
	tfm->flags |= CRYPTO_TFM_RES_WEAK_KEY;
	EXPECT_EQ(-EINVAL, tfm->ops.cipher.cit_setkey(tfm, keybuf, 9));
	EXPECT_EQ(CRYPTO_TFM_RES_BAD_KEY_LEN, tfm->flags & CRYPTO_TFM_RES_MASK);
	EXPECT_EQ(-EINVAL, tfm->ops.cipher.cit_setkey(tfm, keybuf, 3));

	seen_key = nullptr;
	ASSERT_EQ(0, tfm->ops.cipher.cit_setkey(tfm, keybuf + 1, 8));
	ASSERT_TRUE(seen_key);
	// The cipher must receive an aligned copy of the key and not the caller's pointer, while its
	// context still ends up with the caller's bytes.
	EXPECT_NE(keybuf + 1, seen_key);
	EXPECT_EQ(0u, (unsigned long)seen_key & 63);
	EXPECT_EQ(0, std::memcmp(crypto_tfm_ctx(tfm), keybuf + 1, 8));

	alignas(64) u8 in[40], out[40];
	for (int i = 0; i < 40; i++)
		in[i] = (u8)(0x30 + i);
	// Source and destination are misaligned by different amounts, so both have to pass through
	// aligned storage. The assertion in toy_crypt() checks the addresses that arrive.
	tfm->ops.cipher.cit_encrypt_one(tfm, out + 3, in + 1);
	// Only the first 8 bytes meet key material; the rest are XORed with zero and pass unchanged.
	// For i = 0, in[1] is 0x31 and keybuf[1] is 2, which gives 0x33.
	for (int i = 0; i < 16; i++)
		EXPECT_EQ((u8)(in[1 + i] ^ (i < 8 ? keybuf[1 + i] : 0)), out[3 + i]) << i;
	tfm->ops.cipher.cit_decrypt_one(tfm, out + 3, out + 3);
	EXPECT_EQ(0, std::memcmp(out + 3, in + 1, 16));
	crypto_free_tfm(tfm);
	crypto_free_tfm(nullptr);

	// A block alignment the aligning wrapper cannot give is refused.
	ASSERT_EQ(0, crypto_register_alg(&wide));
	tfm = crypto_alloc_base("t-xor-wide", CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
	// Registration accepted the mask of 127, so the refusal has to come when the transform is
	// allocated.
	EXPECT_EQ(-EINVAL, PTR_ERR(tfm));
	EXPECT_EQ(0, crypto_unregister_alg(&wide));
	EXPECT_EQ(0, crypto_unregister_alg(&c));
	expect_clean_list();
}

// The last allocation, for a check that a transform's context fits in it.
const char *last_kmalloc;
size_t last_kmalloc_size;
} // namespace

// Every allocation lies 8 bytes past a 64-byte boundary: the allocator
// promises no more than 8-byte alignment, and an alignment slack that
// is missing shows whatever the host's allocator would hand out.
extern "C" void *__kmalloc(size_t size, unsigned flags)
{
	// Reserves 8 bytes for the header and rounds up, because aligned_alloc takes a multiple of the
	// alignment. A size of 24 gives 95, cut down to 64.
	char *raw = (char *)std::aligned_alloc(64, (size + 8 + 63) & ~(size_t)63);
	if (!raw)
		return nullptr;
	*(char **)raw = raw;
	// The raw pointer sits in the 8 bytes just before the returned address, where kfree() reads it
	// back.
	char *p = raw + 8;
	if (flags & 0x8000u)
		std::memset(p, 0, size);
	// Overwritten by each allocation, so check_ctx_room() has to run before another one happens.
	last_kmalloc = p;
	last_kmalloc_size = size;
	return p;
}

// Frees the block through the header that __kmalloc() wrote, so it may be given only pointers from
// there, or null, which does nothing.
extern "C" void kfree(const void *p)
{
	if (p)
		std::free(*(char **)((char *)p - 8));
}

namespace {
// Runs as the algorithm's init hook, right after the transform's
// allocation: the context, aligned to alignmask + 1, must lie inside it.
bool ctx_fits;
// Leaves its verdict in ctx_fits and returns 0, so the allocation goes on and the test can report
// the failure. The first comparison allows a frontend to place its own data in front of the
// crypto_tfm.
int check_ctx_room(crypto_tfm *tfm)
{
	const char *end = (const char *)crypto_tfm_ctx_aligned(tfm) + tfm->alg->ctxsize;
	ctx_fits = (const char *)tfm >= last_kmalloc && end <= last_kmalloc + last_kmalloc_size;
	return 0;
}

TEST(CryptoTransform, TheAlignedContextFitsOnBothAllocationPaths)
{
	// Masks 0 and 7 are met by the allocator's 8-byte alignment. Masks 15 and 63 need extra room
	// in the allocation to move the context forward.
	for (unsigned int alignmask : {0u, 7u, 15u, 63u}) {
		SCOPED_TRACE(alignmask);
		shash_alg h = toy("t-room", "t-room-hash", 0);
		h.base.alignmask = alignmask;
		h.base.ctxsize = 24;
		h.base.init = check_ctx_room;
		ASSERT_EQ(0, crypto_register_shash(&h));
		// Reset before each allocation, so a hook that never ran counts as a failure and not as
		// the previous pass.
		ctx_fits = false;
		crypto_shash *hash = crypto_alloc_shash("t-room-hash", 0, 0);
		ASSERT_FALSE(IS_ERR(hash));
		EXPECT_TRUE(ctx_fits) << "frontend path";
		crypto_free_shash(hash);
		EXPECT_EQ(0, crypto_unregister_shash(&h));

		crypto_alg c = toy_cipher("t-room-cipher", alignmask);
		c.init = check_ctx_room;
		ASSERT_EQ(0, crypto_register_alg(&c));
		ctx_fits = false;
		crypto_tfm *tfm = crypto_alloc_base("t-room-cipher", CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
		ASSERT_FALSE(IS_ERR(tfm));
		EXPECT_TRUE(ctx_fits) << "older path";
		crypto_free_tfm(tfm);
		EXPECT_EQ(0, crypto_unregister_alg(&c));
	}
	expect_clean_list();
}

TEST(CryptoManager, NameParser)
{
	struct {
		const char *name;
		int err;
		const char *tmpl;
		std::vector<std::string> params; // "#n" for a number
	} cases[] = {
		{"hmac(sha1)", 0, "hmac", {"sha1"}},
		{"foo(bar(baz),16)", 0, "foo", {"bar(baz)", "#16"}},
		{"foo(0x10)", 0, "foo", {"#16"}},
		{"foo(010,a-b_c)", 0, "foo", {"#8", "a-b_c"}},
		{"foo(bar", -EINVAL, "", {}},
		{"foo()", -EINVAL, "", {}},
		{"(bar)", -EINVAL, "", {}},
		{"foo", -EINVAL, "", {}},
		{"foo(a)x", 0, "foo", {"a"}},
		{"foo(a;b)", -EINVAL, "", {}},
		{"foo(a(b)", -EINVAL, "", {}},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		// A fresh zeroed record for each case, so parameters from an earlier name cannot be
		// counted again.
		cryptomgr_param *p = new cryptomgr_param{};
		ASSERT_EQ(c.err, cryptomgr_parse(c.name, p));
		if (!c.err) {
			EXPECT_STREQ(c.tmpl, p->tmpl);
			size_t i = 0;
			// Parameters start at tb[1] and end at the first null entry, so i finishes as their
			// number.
			for (; p->tb[i + 1]; i++) {
				ASSERT_LT(i, c.params.size());
				crypto_attr *a = p->tb[i + 1];
				if (c.params[i][0] == '#') {
					u32 n = 0;
					ASSERT_EQ(0, crypto_attr_u32(a, &n));
					// Numbers follow the C prefixes: "0x10" is 16 and "010" is 8, while the table
					// states the expected value in decimal.
					EXPECT_EQ(std::stoul(c.params[i].substr(1)), n);
				} else {
					EXPECT_EQ(c.params[i], crypto_attr_alg_name(a));
					// A name must not be read as a number. The null output pointer also requires
					// the kind to be checked before anything is written.
					EXPECT_EQ(-EINVAL, crypto_attr_u32(a, nullptr));
				}
			}
			EXPECT_EQ(c.params.size(), i);
		}
		delete p;
	}

	std::string many = "foo(", most = "foo(";
	// Builds 32 parameters, one more than the parser takes; the 31 of the other string are the
	// most it accepts.
	for (int i = 0; i < 32; i++)
		many += std::string(i ? "," : "") + "a";
	for (int i = 0; i < 31; i++)
		most += std::string(i ? "," : "") + "a";
	cryptomgr_param *p = new cryptomgr_param{};
	EXPECT_EQ(-EINVAL, cryptomgr_parse((many + ")").c_str(), p));
	EXPECT_EQ(0, cryptomgr_parse((most + ")").c_str(), p));
	delete p;
}

TEST(CryptoHelpers, IncXorAndQueue)
{
	u8 c16[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff};
	// The buffer is one big-endian number: the last four bytes overflow to zero and carry 1 into
	// byte 11.
	crypto_inc(c16, 16);
	const u8 want16[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
	EXPECT_EQ(0, std::memcmp(c16, want16, 16));
	u8 c6[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
	// A length that is not a multiple of four, with all bits set, wraps around to zero.
	crypto_inc(c6, 6);
	EXPECT_EQ(0, std::memcmp(c6, "\0\0\0\0\0\0", 6));
	u8 c5[5] = {0x01, 0xfe, 0xff, 0xff, 0xff};
	// The three 0xff bytes turn to zero and the carry stops at 0xfe, which becomes 0xff; the first
	// byte stays 1.
	crypto_inc(c5, 5);
	EXPECT_EQ(0, std::memcmp(c5, "\x01\xff\x00\x00\x00", 5));

	u8 a[8] = {1, 2, 3, 4, 5, 6, 7, 0xee};
	const u8 b[7] = {0xff, 0xff, 0xff, 0xff, 0xf0, 0x0f, 0x01};
	// Only 7 of the 8 bytes are covered, so the 0xee at the end must survive. The fifth byte shows
	// the operation: 5 ^ 0xf0 = 0xf5.
	crypto_xor(a, b, 7);
	const u8 wantx[8] = {0xfe, 0xfd, 0xfc, 0xfb, 0xf5, 0x09, 0x06, 0xee};
	EXPECT_EQ(0, std::memcmp(a, wantx, 8));

	crypto_queue q;
	crypto_init_queue(&q, 1);
	crypto_async_request r1{}, r2{}, r3{};
	crypto_tfm t{};
	r1.tfm = &t;
	// The queue holds one request. The second is refused outright with -EBUSY and the length stays
	// 1. The third gets the same code but is kept, because it allows backlogging, so callers must
	// look at their own flag to tell the two apart.
	EXPECT_EQ(-EINPROGRESS, crypto_enqueue_request(&q, &r1));
	EXPECT_EQ(-EBUSY, crypto_enqueue_request(&q, &r2));
	EXPECT_EQ(1u, q.qlen);
	r3.flags = CRYPTO_TFM_REQ_MAY_BACKLOG;
	EXPECT_EQ(-EBUSY, crypto_enqueue_request(&q, &r3));
	EXPECT_EQ(2u, q.qlen);
	EXPECT_EQ(&r3.list, q.backlog);
	// Only r1 belongs to this transform, so the answer turns to 0 once r1 has been taken out.
	EXPECT_EQ(1, crypto_tfm_in_queue(&q, &t));
	EXPECT_EQ(&r1, crypto_dequeue_request(&q));
	EXPECT_EQ(&r3, crypto_dequeue_request(&q));
	EXPECT_EQ(nullptr, crypto_dequeue_request(&q));
	EXPECT_EQ(0, crypto_tfm_in_queue(&q, &t));
}

int pcomp_setup_calls;
int toy_pcomp_setup(crypto_pcomp *, void *, unsigned int len)
{
	// Adds the length and not 1, so the total of 5 shows both that the call happened once and that
	// its argument arrived.
	pcomp_setup_calls += (int)len;
	return 0;
}

TEST(CryptoPcomp, RegisteredAllocatedAndCalledThroughItsRecord)
{
	pcomp_alg a{};
	a.compress_setup = toy_pcomp_setup;
	std::strcpy(a.base.name, "t-pcomp");
	ASSERT_EQ(0, crypto_register_pcomp(&a));
	EXPECT_EQ(CRYPTO_ALG_TYPE_PCOMPRESS, a.base.flags & CRYPTO_ALG_TYPE_MASK);
	EXPECT_STREQ("t-pcomp-generic", a.base.driver_name);
	crypto_pcomp *tfm = crypto_alloc_pcomp("t-pcomp", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	EXPECT_EQ(0, crypto_pcomp_alg(tfm)->compress_setup(tfm, nullptr, 5));
	EXPECT_EQ(5, pcomp_setup_calls);
	// A hash is not a partial compressor; the older path has no way to
	// make a partial compressor's transform and says so.
	EXPECT_EQ(-ENOENT, PTR_ERR(crypto_alloc_pcomp("sha1", 0, 0)));
	EXPECT_EQ(-EINVAL, PTR_ERR(crypto_alloc_base("t-pcomp", 0, 0)));
	crypto_free_pcomp(tfm);
	EXPECT_EQ(0, crypto_unregister_pcomp(&a));
	expect_clean_list();
}

const u8 *aead_seen_key;
int aead_authsize_seen;
int toy_aead_setkey(crypto_aead *, const u8 *key, unsigned int)
{
	aead_seen_key = key;
	return 0;
}
// Records the size even when it refuses it. Refusing 3 gives the tests a size that is within the
// limit but rejected by the algorithm itself.
int toy_aead_setauthsize(crypto_aead *, unsigned int authsize)
{
	aead_authsize_seen = (int)authsize;
	return authsize == 3 ? -EINVAL : 0;
}
// The distinct results 11 and 12 show which of the two functions a call finally reached.
int toy_aead_encrypt(aead_request *) { return 11; }
int toy_aead_decrypt(aead_request *) { return 12; }

crypto_alg toy_aead(const char *driver, const crypto_type *type, unsigned int ivsize)
{
	crypto_alg a{};
	a.flags = CRYPTO_ALG_TYPE_AEAD;
	a.blocksize = 1;
	a.alignmask = 7;
	a.type = type;
	std::strcpy(a.name, driver);
	std::strcpy(a.driver_name, driver);
	// The three null entries are the two IV-generating operations and the preferred generator; a
	// test may fill in the last. After them come the IV size and the largest authentication size,
	// 16.
	a.u.aead = {toy_aead_setkey, toy_aead_setauthsize, toy_aead_encrypt, toy_aead_decrypt, nullptr, nullptr,
		    nullptr, ivsize, 16};
	return a;
}

TEST(CryptoAead, AuthsizeKeyAlignmentAndTheKinds)
{
	crypto_alg own = toy_aead("t-aead", &crypto_aead_type, 8);
	crypto_alg niv = toy_aead("t-nivaead", &crypto_nivaead_type, 8);
	crypto_alg niv0 = toy_aead("t-nivaead0", &crypto_nivaead_type, 0);
	host_log_take();
	for (crypto_alg *a : {&own, &niv, &niv0})
		ASSERT_EQ(0, crypto_register_alg(a));
	// An AEAD that waits for its IV generator is tested through it, not alone.
	std::string log = host_log_take();
	// The space and bracket after the name keep this search from matching the message for
	// t-nivaead0.
	EXPECT_EQ(std::string::npos, log.find("No test for t-nivaead (")) << log;
	EXPECT_NE(std::string::npos, log.find("No test for t-nivaead0 (")) << log;

	crypto_aead *tfm = crypto_alloc_aead("t-aead", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	EXPECT_EQ(16u, crypto_aead_authsize(tfm));
	EXPECT_EQ(8u, crypto_aead_ivsize(tfm));
	// 17 exceeds the maximum of 16, while 3 is refused by the algorithm. Neither failure may
	// change the size in force.
	EXPECT_EQ(-EINVAL, crypto_aead_setauthsize(tfm, 17));
	EXPECT_EQ(-EINVAL, crypto_aead_setauthsize(tfm, 3));
	EXPECT_EQ(16u, crypto_aead_authsize(tfm));
	EXPECT_EQ(0, crypto_aead_setauthsize(tfm, 12));
	EXPECT_EQ(12, aead_authsize_seen);
	EXPECT_EQ(12u, crypto_aead_authsize(tfm));
	alignas(8) u8 key[24] = {1, 2, 3};
	ASSERT_EQ(0, crypto_aead_setkey(tfm, key + 1, 16));
	EXPECT_NE(key + 1, aead_seen_key);
	EXPECT_EQ(0u, (unsigned long)aead_seen_key & 7);
	// The plain kind has no IV generation, so the call must be refused before the request is
	// touched; it is null here.
	EXPECT_EQ(-ENOSYS, crypto_aead_crt(tfm)->givencrypt(nullptr));
	crypto_free_aead(tfm);

	// One that would need an IV generator is tested through it, and has
	// none to get.
	EXPECT_TRUE(niv.flags & CRYPTO_ALG_TESTED);
	EXPECT_EQ(-ENOENT, PTR_ERR(crypto_alloc_aead("t-nivaead", 0, 0)));
	tfm = crypto_alloc_aead("t-nivaead0", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	aead_givcrypt_request greq{};
	greq.areq.base.tfm = crypto_aead_tfm(tfm);
	// With an IV size of 0 there is nothing to generate, so the IV-generating calls go straight to
	// the plain ones, as 11 and 12 show.
	EXPECT_EQ(11, crypto_aead_crt(tfm)->givencrypt(&greq));
	EXPECT_EQ(12, crypto_aead_crt(tfm)->givdecrypt(&greq));
	crypto_free_aead(tfm);
	EXPECT_EQ(-ENOENT, PTR_ERR(crypto_alloc_aead("sha1", 0, 0)));
	for (crypto_alg *a : {&own, &niv, &niv0})
		EXPECT_EQ(0, crypto_unregister_alg(a));
	expect_clean_list();
}

// A generator template for AEADs, built on the shared wrapper: its IV is
// the sequence number, and it counts the wrappers alive.
int toyiv_instances;
// Writes the sequence number into the IV, lowest byte first, then encrypts with the inner AEAD.
// Adding 100 marks the path: the inner 11 comes back as 111. The IV may be at most 8 bytes, since
// a longer one would shift the 64-bit number out of range.
int toyiv_givencrypt(aead_givcrypt_request *req)
{
	crypto_aead *geniv = aead_givcrypt_reqtfm(req);
	for (unsigned int i = 0; i < crypto_aead_ivsize(geniv); i++)
		req->giv[i] = (u8)(req->seq >> (8 * i));
	aead_request *subreq = (aead_request *)aead_request_ctx(&req->areq);
	// Given the wrapper, this points the subrequest at the AEAD beneath it, so the encryption
	// below does not come back to the generator.
	aead_request_set_tfm(subreq, geniv);
	return crypto_aead_encrypt(subreq) + 100;
}
crypto_template toyiv_tmpl;
crypto_instance *toyiv_alloc(crypto_attr **tb)
{
	crypto_instance *inst = aead_geniv_alloc(&toyiv_tmpl, tb, 0, 0);
	if (IS_ERR(inst))
		return inst;
	inst->alg.u.aead.givencrypt = toyiv_givencrypt;
	inst->alg.init = [](crypto_tfm *tfm) {
		// toyiv_givencrypt() places a whole aead_request in the request context, so that room has
		// to be declared here.
		tfm->ops.aead.reqsize = sizeof(aead_request);
		return aead_geniv_init(tfm);
	};
	inst->alg.exit = aead_geniv_exit;
	// Counted only after success, so each increment is matched by one call of toyiv_free().
	toyiv_instances++;
	return inst;
}
void toyiv_free(crypto_instance *inst)
{
	aead_geniv_free(inst);
	toyiv_instances--;
}

TEST(CryptoAead, APreferredGeneratorIsBuiltAroundTheAeadOnFirstUse)
{
	toyiv_tmpl = {};
	toyiv_tmpl.alloc = toyiv_alloc;
	toyiv_tmpl.free = toyiv_free;
	std::strcpy(toyiv_tmpl.name, "toyiv");
	ASSERT_EQ(0, crypto_register_template(&toyiv_tmpl));
	// The wrapper of a default generator takes the inner names, so these
	// must differ (a driver name equal to another's generic name clashes).
	crypto_alg niv = toy_aead("t-niv-gen", &crypto_nivaead_type, 8);
	std::strcpy(niv.driver_name, "t-niv-gen-drv");
	niv.u.aead.geniv = "toyiv";
	crypto_alg other = toy_aead("t-niv-other", &crypto_nivaead_type, 8);
	other.u.aead.geniv = "otheriv";
	ASSERT_EQ(0, crypto_register_alg(&niv));
	ASSERT_EQ(0, crypto_register_alg(&other));

	crypto_aead *tfm = crypto_alloc_aead("t-niv-gen", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm)) << PTR_ERR(tfm);
	crypto_alg *inst = crypto_aead_tfm(tfm)->alg;
	EXPECT_NE(&niv, inst);
	EXPECT_EQ(CRYPTO_ALG_TYPE_AEAD | CRYPTO_ALG_GENIV, inst->flags & (CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_GENIV));
	EXPECT_TRUE(inst->flags & CRYPTO_ALG_TESTED);
	EXPECT_STREQ("t-niv-gen", inst->name);
	EXPECT_STREQ("t-niv-gen-drv", inst->driver_name);
	EXPECT_EQ(&crypto_aead_type, inst->type);
	EXPECT_EQ(1, toyiv_instances);
	// Key and authentication size go to the inner AEAD.
	alignas(8) u8 key[24] = {};
	aead_seen_key = nullptr;
	EXPECT_EQ(0, crypto_aead_setkey(tfm, key, 16));
	// This key is already aligned, so the same address reaches the inner AEAD without a copy.
	EXPECT_EQ(key, aead_seen_key);
	EXPECT_EQ(-EINVAL, crypto_aead_setauthsize(tfm, 17));
	EXPECT_EQ(0, crypto_aead_setauthsize(tfm, 12));
	EXPECT_EQ(12u, crypto_aead_authsize(aead_geniv_base(tfm)));
	// Generated IVs through the wrapper, plain requests to the inner one.
	alignas(8) char mem[sizeof(aead_givcrypt_request) + 256];
	aead_givcrypt_request *greq = (aead_givcrypt_request *)mem;
	// The buffer has 256 bytes after the request for its context; a larger need would overrun it,
	// so the test stops here.
	ASSERT_LE(crypto_aead_reqsize(tfm), 256u);
	aead_givcrypt_set_tfm(greq, tfm);
	u8 giv[8];
	greq->giv = giv;
	greq->seq = 0x0807060504030201ull;
	EXPECT_EQ(111, crypto_aead_givencrypt(greq));
	EXPECT_EQ(0, std::memcmp(giv, "\x01\x02\x03\x04\x05\x06\x07\x08", 8));
	aead_request *req = aead_request_alloc(tfm, GFP_KERNEL);
	// A request allocated for the wrapper is bound to the inner AEAD from the start, so plain
	// operations bypass the generator.
	EXPECT_EQ(aead_geniv_base(tfm), crypto_aead_reqtfm(req));
	EXPECT_EQ(12, crypto_aead_decrypt(req));
	aead_request_free(req);
	crypto_free_aead(tfm);
	tfm = crypto_alloc_aead("t-niv-gen", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	// The second allocation must reuse the registered instance and not build another.
	EXPECT_EQ(inst, crypto_aead_tfm(tfm)->alg);
	crypto_free_aead(tfm);

	// By name: an instance of its own.
	tfm = crypto_alloc_aead("toyiv(t-niv-gen)", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm)) << PTR_ERR(tfm);
	EXPECT_STREQ("toyiv(t-niv-gen-drv)", crypto_aead_tfm(tfm)->alg->driver_name);
	EXPECT_EQ(2, toyiv_instances);
	crypto_free_aead(tfm);

	// A preferred generator nobody provides, a default-mode request for
	// an AEAD that prefers another, and an inner AEAD without an IV.
	EXPECT_EQ(-ENOENT, PTR_ERR(crypto_alloc_aead("t-niv-other", 0, 0)));
	struct {
		crypto_attr attr;
		crypto_attr_type data;
	} ptype = {{sizeof(ptype), CRYPTOA_TYPE}, {CRYPTO_ALG_TYPE_AEAD | CRYPTO_ALG_GENIV, CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_GENIV}};
	// Attributes are laid out by hand as a header followed by its data, with the length covering
	// both, so the template can be called directly without the manager.
	struct {
		crypto_attr attr;
		crypto_attr_name data;
	} palg = {{sizeof(palg), CRYPTOA_ALG}, {"t-niv-other"}};
	crypto_attr *tb[] = {&ptype.attr, &palg.attr, nullptr};
	// t-niv-other prefers "otheriv", so toyiv must refuse to become its default generator. The
	// failed attempt also leaves the instance count alone.
	EXPECT_EQ(-EINVAL, PTR_ERR(toyiv_alloc(tb)));
	EXPECT_EQ(-ENOENT, PTR_ERR(crypto_alloc_aead("toyiv(t-nivaead0)", 0, 0)));
	EXPECT_EQ(2, toyiv_instances);

	// The wrappers go with the AEAD under them.
	EXPECT_EQ(0, crypto_unregister_alg(&other));
	// Takes down both wrappers, the default one and the one built by name, so the count falls from
	// 2 to 0 before the template itself goes.
	EXPECT_EQ(0, crypto_unregister_alg(&niv));
	EXPECT_EQ(0, toyiv_instances);
	crypto_unregister_template(&toyiv_tmpl);
	expect_clean_list();
}

} // namespace
