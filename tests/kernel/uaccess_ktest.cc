// User-access fix-ups taken for real: the page-fault and protection-fault
// handlers must resume at the fix-up instead of oopsing.
#include "asm/thread_info.h"
#include "vorix/errno.h"
#include "vorix/ktest.h"
#include "vorix/uaccess.h"

KTEST(user_access_faults_come_back_as_errors)
{
	thread_info *ti = current_thread_info();
	mm_segment_t saved = ti->addr_limit;
	ti->addr_limit.seg = ~0UL;

	// An unmapped page and a non-canonical address.
	static const unsigned long bad[] = {0x8, 0x8000000000000000UL};
	for (unsigned long addr : bad) {
		unsigned long v = 1;
		KEXPECT(get_user(v, (unsigned long *)addr) == -EFAULT);
		KEXPECT(v == 0);
		KEXPECT(put_user(1UL, (unsigned long *)addr) == -EFAULT);
		char buf[8] = {1, 1, 1, 1, 1, 1, 1, 1};
		KEXPECT(copy_from_user(buf, (void *)addr, sizeof(buf)) == sizeof(buf));
		KEXPECT(buf[0] == 0 && buf[7] == 0);
		KEXPECT(strncpy_from_user(buf, (const char *)addr, 4) == -EFAULT);
		KEXPECT(clear_user((void *)addr, 5) == 5);
	}

	unsigned long word = 0x1122334455667788UL, out = 0;
	KEXPECT(get_user(out, &word) == 0 && out == word);

	// The initial limit refuses what lies above it without touching it.
	ti->addr_limit.seg = 0x7ffffffff000UL;
	unsigned long v = 1;
	KEXPECT(get_user(v, &word) == -EFAULT);
	KEXPECT(v == 0);
	ti->addr_limit = saved;
}
