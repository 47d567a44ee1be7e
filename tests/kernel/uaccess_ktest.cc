// User-access fix-ups taken for real: the page-fault and protection-fault
// handlers must resume at the fix-up instead of oopsing.
#include "asm/thread_info.h"
#include "vorix/errno.h"
#include "vorix/ktest.h"
#include "vorix/module.h"
#include "vorix/string.h"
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

static noinline int fetch_target(void) { return 0x5a; }

// Some processors report a kernel instruction fetch with the upper half of
// the address cleared; the fault handler resumes at the real address, in
// the kernel's text and in module space alike.
KTEST(kernel_fetch_with_upper_half_cleared_resumes_in_kernel_code)
{
	static const u8 mov_ret[] = {0xb8, 0x5a, 0x00, 0x00, 0x00, 0xc3};	/* mov $0x5a, %eax; ret */
	u8 *mod = (u8 *)module_alloc(PAGE_SIZE);
	KEXPECT(mod);
	if (!mod)
		return;
	memcpy(mod, mov_ret, sizeof(mov_ret));

	int (*const targets[])(void) = {fetch_target, (int (*)(void))mod};
	for (auto fn : targets) {
		auto low = (int (*)(void))((unsigned long)fn & 0xffffffffUL);
		KEXPECT(low() == 0x5a);
	}
	module_free(nullptr, mod);
}
