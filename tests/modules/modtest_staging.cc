// A module that declares itself of unknown quality: loading it taints the
// kernel and the module.
#include "vorix/module.h"

static int modtest_staging_init(void) { return 0; }
static void modtest_staging_exit(void) {}

module_init(modtest_staging_init);
module_exit(modtest_staging_exit);
MODULE_INFO(staging, "Y");
MODULE_LICENSE("GPL");
