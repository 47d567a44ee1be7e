// A module whose start function panics: the crash kernel takes over.
#include "vorix/module.h"
#include "vorix/panic.h"

static int modtest_panic_init(void) { panic("modtest_panic: crashing on purpose"); }

module_init(modtest_panic_init);
