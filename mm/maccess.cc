// Reading and writing kernel memory that may not be mapped: the copy runs
// with page faults disabled and the user-access limit raised to the whole
// address space, so a fault ends in the copy routine's fix-up and comes
// back as a short count.
#include "asm/thread_info.h"
#include "vorix/errno.h"
#include "vorix/uaccess.h"
#include "vorix/uaccess_scope.h"

namespace {
// The access limit is the whole address space inside a block, and a
// fault ends in the copy's fix-up instead of being served.
class kernel_ds_scope {
public:
	kernel_ds_scope() { pagefault_disable(); }
	~kernel_ds_scope() { pagefault_enable(); }
	kernel_ds_scope(const kernel_ds_scope &) = delete;
	kernel_ds_scope &operator=(const kernel_ds_scope &) = delete;

private:
	kernel_uaccess_scope limit_;
};
} // namespace

extern "C" long probe_kernel_read(void *dst, const void *src, size_t size)
{
	unsigned long left;
	{
		kernel_ds_scope scope;
		left = __copy_from_user_inatomic(dst, src, size);
	}
	return left ? -EFAULT : 0;
}

extern "C" long probe_kernel_write(void *dst, const void *src, size_t size)
{
	unsigned long left;
	{
		kernel_ds_scope scope;
		left = copy_user_generic(dst, src, size);
	}
	return left ? -EFAULT : 0;
}
