// A module that serves personality number 8 with its own execution
// domain: a task running that personality pins the module.
#include "vorix/errno.h"
#include "vorix/module.h"
#include "vorix/personality.h"
#include "vorix/printk.h"

static unsigned long ident[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
				  16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

static void modtest_persona_handler(int, regs_frame *) {}

static exec_domain modtest_domain = {
	.name = "modtest",
	.handler = modtest_persona_handler,
	.pers_low = 8,
	.pers_high = 8,
	.signal_map = ident,
	.signal_invmap = ident,
	.err_map = nullptr,
	.socktype_map = nullptr,
	.sockopt_map = nullptr,
	.af_map = nullptr,
	.module = THIS_MODULE,
	.next = nullptr,
};

static int modtest_persona_init(void)
{
	int err = register_exec_domain(&modtest_domain);
	if (err)
		return err;
	// The same record twice is refused.
	if (register_exec_domain(&modtest_domain) != -EBUSY) {
		(void)unregister_exec_domain(&modtest_domain);
		return -EINVAL;
	}
	return 0;
}

static void modtest_persona_exit(void) { (void)unregister_exec_domain(&modtest_domain); }

module_init(modtest_persona_init);
module_exit(modtest_persona_exit);
