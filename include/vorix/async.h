#pragma once
// Asynchronous start-up work: functions run in parallel by a pool of
// worker threads, each request numbered by an increasing cookie so that a
// caller can wait for every earlier request, among all of them or within
// one domain (a running list of its own).
#include "vorix/compiler.h"
#include "vorix/list.h"
#include "vorix/types.h"

typedef u64 async_cookie_t;
typedef void(async_func_ptr)(void *data, async_cookie_t cookie);

__BEGIN_C
// Any context that may not sleep. Never fails: without memory, before the
// pool exists or under a large backlog the function runs at once.
async_cookie_t async_schedule(async_func_ptr *ptr, void *data);
async_cookie_t async_schedule_domain(async_func_ptr *ptr, void *data, list_head *running);
// Process context: sleep until the requests below the cookie finished.
void async_synchronize_full(void);
void async_synchronize_full_domain(list_head *list);
void async_synchronize_cookie(async_cookie_t cookie);
void async_synchronize_cookie_domain(async_cookie_t cookie, list_head *running);
// Starts the manager thread (a core initcall).
int async_init(void);
__END_C
