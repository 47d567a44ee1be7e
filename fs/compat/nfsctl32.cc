// The 32-bit NFS-server control call: the 32-bit argument record is
// converted field by field into the native one and the native call runs
// on kernel records; the file-handle replies are copied back as they are.
#include "vorix/compat.h"
#include "vorix/errno.h"
#include "vorix/nfsctl_abi.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/syscalls.h"
#include "vorix/uaccess.h"
#include "vorix/uaccess_scope.h"

namespace {
// One field: its offset in the 32-bit record, in the native one, and its
// size in the 32-bit record. A native field may be wider: the 32-bit value
// fills its low bytes and the zeroed record extends it.
struct nfsctl_field {
	unsigned short from, to, size;
};
constexpr nfsctl_field svc_fields[] = {{0, 0, 4}, {4, 8, 2}, {8, 12, 4}};
constexpr nfsctl_field client_fields[] = {
	{0, 0, 4},	       {4, 8, 1024},	 {1032, 1036, 4},
	{1036, 1040, 64}, {1100, 1104, 4},	 {1104, 1108, 4},
	{1108, 1112, 32},
};
constexpr nfsctl_field export_fields[] = {
	{0, 0, 4},	       {4, 8, 1024},	 {1029, 1033, 1024},
	{2054, 2064, 2},   {2056, 2072, 4},	 {2060, 2080, 4},
	{2064, 2084, 2},   {2066, 2088, 2},
};
constexpr nfsctl_field getfh_fields[] = {{0, 0, 4}, {4, 8, 16}, {20, 24, 1025}, {1048, 1052, 4}};

struct nfsctl_fields {
	const nfsctl_field *f;
	unsigned n;
};
template <unsigned N> constexpr nfsctl_fields fields(const nfsctl_field (&f)[N]) { return {f, N}; }
}  // namespace

static int convert_arg(int cmd, const char *uarg, char *karg)
{
	nfsctl_fields t;
	switch (cmd) {
	case NFSCTL_SVC:
		t = fields(svc_fields);
		break;
	case NFSCTL_ADDCLIENT:
	case NFSCTL_DELCLIENT:
		t = fields(client_fields);
		break;
	case NFSCTL_EXPORT:
	case NFSCTL_UNEXPORT:
		t = fields(export_fields);
		break;
	case NFSCTL_GETFD:
	case NFSCTL_GETFS:
		t = fields(getfh_fields);
		break;
	default:
		return -EINVAL;
	}
	for (unsigned i = 0; i < t.n; i++) {
		const nfsctl_field &f = t.f[i];
		if (copy_from_user(karg + f.to, uarg + f.from, f.size))
			return -EFAULT;
	}
	return 0;
}

extern "C" long compat_sys_nfsservctl(int cmd, u32 arg, u32 res)
{
	char *karg = (char *)kzalloc(NFSCTL_ARG_SIZE, GFP_USER);
	char *kres = (char *)kzalloc(NFSCTL_RES_SIZE, GFP_USER);
	long err = -ENOMEM;
	if (!karg || !kres)
		goto out;
	err = convert_arg(cmd, (const char *)compat_ptr(arg), karg);
	if (err)
		goto out;
	{
		kernel_uaccess_scope lifted;
		err = sys_nfsservctl(cmd, karg, kres);
	}
	if (!err && (cmd == NFSCTL_GETFD || cmd == NFSCTL_GETFS) &&
	    copy_to_user(compat_ptr(res), kres, NFSCTL_RES_SIZE))
		err = -EFAULT;
out:
	kfree(karg);
	kfree(kres);
	return err;
}
