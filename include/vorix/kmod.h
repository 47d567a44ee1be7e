#pragma once
// Running user programs from the kernel (the usermode helper) and module
// requests (kernel/module/kmod.cc).
#include "vorix/compiler.h"
#include "vorix/gfp.h"
#include "vorix/workqueue.h"

#define UMH_NO_WAIT (-1)	/* don't wait at all */
#define UMH_WAIT_EXEC 0		/* wait for the exec, not the process */
#define UMH_WAIT_PROC 1		/* wait for the process to complete */

#define MODULE_NAME_LEN 56
#define KMOD_PATH_LEN 256

struct completion;
struct cred;
struct file;
struct key;

struct subprocess_info {
	work_item work;
	completion *complete;
	struct cred *cred;
	char *path;
	char **argv;
	char **envp;
	int wait;
	int retval;
	file *stdin;
	void (*cleanup)(char **argv, char **envp);
};

__BEGIN_C
extern char modprobe_path[KMOD_PATH_LEN];

void usermodehelper_init(void);
subprocess_info *call_usermodehelper_setup(char *path, char **argv, char **envp, gfp_t gfp);
void call_usermodehelper_setkeys(subprocess_info *info, key *session_keyring);
void call_usermodehelper_setcleanup(subprocess_info *info, void (*cleanup)(char **argv, char **envp));
[[nodiscard]] int call_usermodehelper_stdinpipe(subprocess_info *info, file **filp);
// Consumes info. 0, -EBUSY before start-up made "khelper", or the result
// the chosen wait mode collects.
[[nodiscard]] int call_usermodehelper_exec(subprocess_info *info, int wait);
[[nodiscard]] int call_usermodehelper_pipe(char *path, char **argv, char **envp, file **filp);
void call_usermodehelper_freeinfo(subprocess_info *info);
__printf(2, 3) int __request_module(bool wait, const char *fmt, ...);
__END_C

#define request_module(mod...) __request_module(true, mod)
#define request_module_nowait(mod...) __request_module(false, mod)
