// "#!" scripts: the interpreter named on the first line runs with the
// script's name as an argument.
#include "fs/exec/binfmt_script.h"

#include "vorix/binfmts.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/file.h"
#include "vorix/fs.h"
#include "vorix/init.h"
#include "vorix/string.h"

namespace {
// At most five interpreter levels for one execve.
constexpr unsigned int MAX_RECURSION = 4;

int load_script(binprm *bprm, regs_frame *regs)
{
	if (bprm->buf[0] != '#' || bprm->buf[1] != '!' || bprm->recursion_depth > MAX_RECURSION)
		return -ENOEXEC;
	bprm->recursion_depth++;
	allow_write_access(bprm->file);
	fput(bprm->file);
	bprm->file = nullptr;

	char *i_name, *i_arg;
	TRY(script_parse_line(bprm->buf, BINPRM_BUF_SIZE, &i_name, &i_arg));
	char interp[BINPRM_BUF_SIZE];
	strlcpy(interp, i_name, sizeof(interp));

	// Pushed in reverse: interpreter, its argument, the script's name, then
	// the caller's arguments after the first.
	TRY(remove_arg_zero(bprm));
	TRY(copy_strings_kernel(1, &bprm->interp, bprm));
	bprm->argc++;
	if (i_arg) {
		const char *a = i_arg;
		TRY(copy_strings_kernel(1, &a, bprm));
		bprm->argc++;
	}
	const char *n = interp;
	TRY(copy_strings_kernel(1, &n, bprm));
	bprm->argc++;
	TRY(bprm_change_interp(interp, bprm));

	file *f = open_exec(interp);
	if (IS_ERR(f))
		return (int)PTR_ERR(f);
	bprm->file = f;
	TRY(prepare_binprm(bprm));
	return search_binary_handler(bprm, regs);
}

binfmt script_format = {
	.lh = LIST_HEAD_INIT(script_format.lh),
	.module = nullptr,
	.load_binary = load_script,
	.load_shlib = nullptr,
	.core_dump = nullptr,
	.min_coredump = 0,
	.hasvdso = 0,
};

int __init init_script_binfmt(void)
{
	return insert_binfmt(&script_format);
}
} // namespace

// Ahead of the ELF format whatever the link order of the two files; the
// miscellaneous formats go in front of both.
core_initcall(init_script_binfmt);
