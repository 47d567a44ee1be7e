#pragma once
// Test-side access to the host stand-ins (tests/host/support).
#include <string>

// Everything the kernel code under test printed through the stand-in
// printk since the last call (the real kernel/printk.cc, when linked,
// does not feed this).
void host_log_append(const char *s);
std::string host_log_take();
// A kernel panic ends the test process with status 99 and the message on
// stderr, so tests check it with EXPECT_EXIT(..., ExitedWithCode(99), "text").
[[noreturn]] void host_panic(const char *msg);

// The boot option registered under `str` ("name=" for options taking a
// value, as registered), or null; host_run_setup runs its handler on a copy
// of value and answers -1 when no such option is registered.
struct setup_option;
const setup_option *host_setup_option(const char *str);
int host_run_setup(const char *str, const char *value);

// Whether the stand-in object caches refuse an allocation from the cache
// of this name with these flags (weak: none; a test may supply its own).
bool host_slab_refuse(const char *cache, unsigned int gfp);
