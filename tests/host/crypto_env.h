#pragma once
// Host stand-ins for what the crypto API needs of the rest of the kernel
// (tests/host/crypto_env.cc): kernel threads run inline, module requests
// are recorded and find nothing, a wait on an unfinished completion times
// out at once.
#include <string>
#include <vector>

// The module names requested since the last call.
std::vector<std::string> crypto_host_take_requests();
// Makes the next n kernel-thread creations fail.
void crypto_host_fail_kthreads(int n);
// Runs the queued work items, also those they queue; returns how many ran.
int crypto_host_run_work();
size_t crypto_host_queued_work();
// Registers the manager and the built-in algorithms once, in start-up order.
void crypto_host_boot();
