// The usermode helper: user programs started by the kernel from the
// "khelper" thread with the initial credentials, and module requests that
// run the module loader program.
#include "vorix/atomic.h"
#include "vorix/completion.h"
#include "vorix/cred.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fdtable.h"
#include "vorix/file.h"
#include "vorix/key.h"
#include "vorix/kmod.h"
#include "vorix/pipe_fs_i.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/security.h"
#include "vorix/signal.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/stdarg.h"
#include "vorix/string.h"
#include "vorix/syscalls.h"

#include "vorix/bug.h"

extern "C" {
char modprobe_path[KMOD_PATH_LEN] = "/sbin/modprobe";
int kernel_execve(const char *filename, const char *const argv[], const char *const envp[]);
long sys_wait4(int upid, int *stat_addr, int options, void *ru);
}

static workqueue *khelper_wq;
static atomic_t kmod_concurrent = ATOMIC_INIT(0);
static int kmod_loop_msg;

#define MAX_KMOD_CONCURRENT 50

// The child: a clean signal state and the request's credentials, then the
// program. Returning at all means the exec failed.
static int ____call_usermodehelper(void *data)
{
	subprocess_info *sub_info = (subprocess_info *)data;
	int retval;

	BUG_ON(atomic_read(&sub_info->cred->usage) != 1);

	spin_lock_irq(&current->sighand->siglock);
	flush_signal_handlers(current, 1);
	sigemptyset(&current->blocked);
	recalc_sigpending();
	spin_unlock_irq(&current->sighand->siglock);

	commit_creds(sub_info->cred);
	sub_info->cred = nullptr;

	if (sub_info->stdin) {
		// A pipe helper reads the caller's data on descriptor 0 and
		// never leaves a core file of its own.
		(void)sys_close(0);
		int fd = alloc_fd(0, 0);
		if (fd == 0)
			fd_install(0, sub_info->stdin);
		else if (fd > 0)
			(void)sys_close((unsigned int)fd);
		current->signal->rlim[RLIMIT_CORE].rlim_cur = 0;
		current->signal->rlim[RLIMIT_CORE].rlim_max = 0;
	}

	// Whatever the "khelper" thread was confined to, the program is not.
	static const cpumask all = CPU_MASK_ALL;
	(void)set_cpus_allowed_ptr(current, &all);
	set_user_nice(current, 0);
	retval = kernel_execve(sub_info->path, (const char *const *)sub_info->argv,
			       (const char *const *)sub_info->envp);
	sub_info->retval = retval;
	do_exit(0);
}

extern "C" void call_usermodehelper_freeinfo(subprocess_info *info)
{
	if (info->cleanup)
		info->cleanup(info->argv, info->envp);
	if (info->cred)
		put_cred(info->cred);
	kfree(info);
}

// Waits for the program so that its status reaches the caller.
static int wait_for_helper(void *data)
{
	subprocess_info *sub_info = (subprocess_info *)data;
	long pid;

	allow_signal(SIGCHLD);
	pid = kernel_thread(____call_usermodehelper, sub_info, SIGCHLD);
	if (pid < 0) {
		sub_info->retval = (int)pid;
	} else {
		int ret = 0;
		// The status word is a kernel address; wait4 is told so by
		// the kernel address limit of this thread.
		long err = sys_wait4((int)pid, &ret, 0, nullptr);
		if (err < 0)
			sub_info->retval = (int)err;
		else if (ret)
			sub_info->retval = ret;
	}

	if (sub_info->wait == UMH_NO_WAIT)
		call_usermodehelper_freeinfo(sub_info);
	else
		complete(sub_info->complete);
	return 0;
}

static void __call_usermodehelper(work_item *work)
{
	subprocess_info *sub_info = container_of(work, subprocess_info, work);
	int wait = sub_info->wait;
	long pid;

	BUG_ON(atomic_read(&sub_info->cred->usage) != 1);

	if (wait == UMH_WAIT_PROC || wait == UMH_NO_WAIT)
		pid = kernel_thread(wait_for_helper, sub_info, CLONE_FS | CLONE_FILES | SIGCHLD);
	else
		pid = kernel_thread(____call_usermodehelper, sub_info, CLONE_VFORK | SIGCHLD);

	switch (wait) {
	case UMH_NO_WAIT:
		break;
	case UMH_WAIT_PROC:
		if (pid > 0)
			break;
		sub_info->retval = (int)pid;
		[[fallthrough]];
	case UMH_WAIT_EXEC:
		if (pid < 0)
			sub_info->retval = (int)pid;
		complete(sub_info->complete);
		break;
	}
}

extern "C" {
subprocess_info *call_usermodehelper_setup(char *path, char **argv, char **envp, gfp_t gfp)
{
	subprocess_info *sub_info = (subprocess_info *)kzalloc(sizeof(*sub_info), gfp);
	if (!sub_info)
		return nullptr;
	INIT_WORK(&sub_info->work, __call_usermodehelper);
	sub_info->path = path;
	sub_info->argv = argv;
	sub_info->envp = envp;
	sub_info->cred = prepare_usermodehelper_creds();
	if (!sub_info->cred) {
		kfree(sub_info);
		return nullptr;
	}
	return sub_info;
}

void call_usermodehelper_setkeys(subprocess_info *info, key *session_keyring)
{
	key *&k = unshared_session_keyring(info->cred->tgcred);
	key_put(k);
	k = key_get(session_keyring);
}

void call_usermodehelper_setcleanup(subprocess_info *info, void (*cleanup)(char **argv, char **envp))
{
	info->cleanup = cleanup;
}

int call_usermodehelper_exec(subprocess_info *sub_info, int wait)
{
	DECLARE_COMPLETION_ONSTACK(done);
	int retval = 0;

	BUG_ON(atomic_read(&sub_info->cred->usage) != 1);
	if (sub_info->path[0] == '\0')
		goto out;
	if (!khelper_wq) {
		retval = -EBUSY;
		goto out;
	}
	sub_info->complete = &done;
	sub_info->wait = wait;
	queue_work(khelper_wq, &sub_info->work);
	if (wait == UMH_NO_WAIT)
		return 0;
	wait_for_completion(&done);
	retval = sub_info->retval;
out:
	call_usermodehelper_freeinfo(sub_info);
	return retval;
}

int call_usermodehelper_stdinpipe(subprocess_info *sub_info, file **filp)
{
	file *f = create_write_pipe(0);
	if (IS_ERR(f))
		return (int)PTR_ERR(f);
	*filp = f;
	sub_info->stdin = create_read_pipe(f, 0);
	if (IS_ERR(sub_info->stdin)) {
		int err = (int)PTR_ERR(sub_info->stdin);
		sub_info->stdin = nullptr;
		free_write_pipe(f);
		*filp = nullptr;
		return err;
	}
	return 0;
}

int call_usermodehelper_pipe(char *path, char **argv, char **envp, file **filp)
{
	subprocess_info *sub_info = call_usermodehelper_setup(path, argv, envp, GFP_KERNEL);
	int ret;

	if (!sub_info)
		return -ENOMEM;
	ret = call_usermodehelper_stdinpipe(sub_info, filp);
	if (ret < 0) {
		call_usermodehelper_freeinfo(sub_info);
		return ret;
	}
	return call_usermodehelper_exec(sub_info, UMH_WAIT_EXEC);
}

// A module name is passed to the loader program as one argument: it must
// be a plain word (no '/', no blank or control character, not empty).
static bool module_name_acceptable(const char *name)
{
	if (!name[0])
		return false;
	for (const char *p = name; *p; p++) {
		unsigned char c = (unsigned char)*p;
		if (c <= ' ' || c == '/' || c >= 0x7f)
			return false;
	}
	return true;
}

int __request_module(bool wait, const char *fmt, ...)
{
	va_list args;
	char module_name[MODULE_NAME_LEN];
	int max_modprobes = max_threads / 2 < MAX_KMOD_CONCURRENT ? max_threads / 2 : MAX_KMOD_CONCURRENT;
	static char env_home[] = "HOME=/", env_term[] = "TERM=vorix",
		    env_path[] = "PATH=/sbin:/usr/sbin:/bin:/usr/bin";
	char *envp[] = {env_home, env_term, env_path, nullptr};
	static char opt_q[] = "-q", opt_end[] = "--";
	subprocess_info *info;
	int ret;

	ret = security_kernel_module_request();
	if (ret)
		return ret;

	va_start(args, fmt);
	ret = vsnprintf(module_name, MODULE_NAME_LEN, fmt, args);
	va_end(args);
	if (ret >= MODULE_NAME_LEN)
		return -ENAMETOOLONG;
	// The name often carries text from user space (a file-system type,
	// a protocol family): it reaches the loader as one plain word.
	if (!module_name_acceptable(module_name))
		return -EINVAL;

	atomic_inc(&kmod_concurrent);
	if (atomic_read(&kmod_concurrent) > max_modprobes) {
		if (kmod_loop_msg < 5) {
			kmod_loop_msg++;
			printk(KERN_ERR "request_module: runaway loop modprobe %s\n", module_name);
		}
		atomic_dec(&kmod_concurrent);
		return -ENOMEM;
	}

	char *argv[] = {modprobe_path, opt_q, opt_end, module_name, nullptr};
	info = call_usermodehelper_setup(modprobe_path, argv, envp, GFP_KERNEL);
	if (!info) {
		atomic_dec(&kmod_concurrent);
		return -ENOMEM;
	}
	ret = call_usermodehelper_exec(info, wait ? UMH_WAIT_PROC : UMH_WAIT_EXEC);
	atomic_dec(&kmod_concurrent);
	return ret;
}

void usermodehelper_init(void)
{
	khelper_wq = create_singlethread_workqueue("khelper");
	BUG_ON(!khelper_wq);
}
}
