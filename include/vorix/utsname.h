#pragma once
// The system's names: the record uname copies to user space and the name
// namespace that holds it.
#include "vorix/atomic.h"
#include "vorix/compiler.h"
#include "vorix/kref.h"
#include "vorix/rwsem.h"

#define __NEW_UTS_LEN 64
#define UTS_SYSNAME "Vorix"
#define UTS_RELEASE "2.6.32.59"
#define UTS_VERSION "#5 SMP Fri Oct 16 21:59:06 PDT 2015"
#define UTS_MACHINE "x86_64"
#define UTS_NODENAME "(none)"
#define UTS_DOMAINNAME "(none)"

struct new_utsname {
	char sysname[__NEW_UTS_LEN + 1];
	char nodename[__NEW_UTS_LEN + 1];
	char release[__NEW_UTS_LEN + 1];
	char version[__NEW_UTS_LEN + 1];
	char machine[__NEW_UTS_LEN + 1];
	char domainname[__NEW_UTS_LEN + 1];
};
static_assert(sizeof(new_utsname) == 390);

struct uts_namespace {
	struct kref kref;
	new_utsname name;
};

__BEGIN_C
extern uts_namespace init_uts_ns;
// Readers share it; sethostname and setdomainname write.
extern rw_semaphore uts_sem;
// The caller's name record (its namespace's).
new_utsname *utsname(void);
new_utsname *init_utsname(void);
[[nodiscard]] long sys_newuname(new_utsname *name);
[[nodiscard]] long sys_uname(new_utsname *name);
[[nodiscard]] long sys_sethostname(char *name, int len);
[[nodiscard]] long sys_setdomainname(char *name, int len);
[[nodiscard]] long sys_gethostname(char *name, int len);
__END_C
