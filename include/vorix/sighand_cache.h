#pragma once
// The signal-handler tables' cache and their release, for exec, which
// gives a thread group leaving a shared table a private copy.
#include "vorix/compiler.h"

struct kmem_cache;
struct sighand_struct;

__BEGIN_C
extern kmem_cache *sighand_cachep;
void __cleanup_sighand(struct sighand_struct *sighand);
__END_C
