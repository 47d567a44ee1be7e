// A module that needs a symbol nobody exports.
#include "vorix/module.h"

extern "C" int modtest_no_such_symbol(void);

static int modtest_unres_init(void) { return modtest_no_such_symbol(); }

module_init(modtest_unres_init);
