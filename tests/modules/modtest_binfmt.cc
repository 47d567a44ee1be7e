// A binary format in a module. "\x01VXB" files are declined after saying
// whether the module was pinned while the loader ran; "\x01VXS" and "\x01VXF"
// files run busybox's sleep or sh with the file's arguments and leave this
// format as the owner of the new address space (which then keeps the module,
// as does every copy a fork makes of it).
#include "vorix/binfmts.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/file.h"
#include "vorix/fs.h"
#include "vorix/module.h"
#include "vorix/printk.h"
#include "vorix/string.h"

static int modtest_load_binary(binprm *bprm, regs_frame *regs);

static binfmt modtest_format = {
	.lh = {nullptr, nullptr},
	.module = THIS_MODULE,
	.load_binary = modtest_load_binary,
	.load_shlib = nullptr,
	.core_dump = nullptr,
	.min_coredump = 0,
	.hasvdso = 0,
};

static int run_applet(binprm *bprm, regs_frame *regs, const char *argv0)
{
	static const char interp[] = "/bin/busybox";

	allow_write_access(bprm->file);
	fput(bprm->file);
	bprm->file = nullptr;
	bprm->recursion_depth++;
	int err = remove_arg_zero(bprm);
	if (!err)
		err = copy_strings_kernel(1, &argv0, bprm);
	if (err)
		return err;
	bprm->argc++;
	if ((err = bprm_change_interp(interp, bprm)))
		return err;
	file *f = open_exec(interp);
	if (IS_ERR(f))
		return (int)PTR_ERR(f);
	bprm->file = f;
	if ((err = prepare_binprm(bprm)) < 0)
		return err;
	err = search_binary_handler(bprm, regs);
	if (err >= 0)
		set_binfmt(&modtest_format);
	return err;
}

static int modtest_load_binary(binprm *bprm, regs_frame *regs)
{
	if (memcmp(bprm->buf, "\x01VXS", 4) == 0 && bprm->recursion_depth == 0)
		return run_applet(bprm, regs, "sleep");
	if (memcmp(bprm->buf, "\x01VXF", 4) == 0 && bprm->recursion_depth == 0)
		return run_applet(bprm, regs, "sh");
	if (memcmp(bprm->buf, "\x01VXB", 4) == 0)
		printk(KERN_INFO "modtest_binfmt: loader holds %u\n", module_refcount(THIS_MODULE));
	return -ENOEXEC;
}

static int modtest_binfmt_init(void) { return register_binfmt(&modtest_format); }

static void modtest_binfmt_exit(void) { unregister_binfmt(&modtest_format); }

module_init(modtest_binfmt_init);
module_exit(modtest_binfmt_exit);
