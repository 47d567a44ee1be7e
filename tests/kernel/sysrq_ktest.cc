// The system-request keys: the enable mask decides on the keyboard and
// serial paths, the trigger file's path skips it, and a key's slot takes
// one registration at a time.
#include "vorix/ktest.h"
#include "vorix/printk.h"
#include "vorix/sysrq.h"
#include "ktest_log.h"

namespace {
int kt_runs, kt_key;
void kt_handler(int key, tty_struct *)
{
	kt_runs++;
	kt_key = key;
}
const sysrq_key_op kt_op = {kt_handler, "kt-op", "kt op", 0};
const sysrq_key_op kt_other = {kt_handler, "kt-other", "kt other", 0};
} // namespace

// The log-level digits show whether a key ran: a disabled key leaves the
// level as it was and says so; with the mask 0 the key is not even
// looked at.
KTEST(sysrq_enable_mask_gates_the_checked_path)
{
	int saved_mask = __sysrq_enabled, saved_level = console_loglevel;
	struct Case {
		int mask;
		bool runs;
	} cases[] = {
		{1, true},
		{SYSRQ_ENABLE_LOG, true},
		{SYSRQ_ENABLE_LOG | SYSRQ_ENABLE_SYNC, true},
		{0, false},
		{SYSRQ_ENABLE_SYNC, false},
		// Not "all": bit 0 alone means that only when it is the whole value.
		{1 | SYSRQ_ENABLE_SYNC, false},
	};
	for (const Case &c : cases) {
		__sysrq_enabled = c.mask;
		console_loglevel = 6;
		unsigned from = log_end;
		handle_sysrq('3', nullptr);
		KEXPECT(console_loglevel == (c.runs ? 3 : 6));
		if (c.runs)
			KEXPECT(logged_since(from, "SysRq : Changing Loglevel\n"));
		else if (c.mask)
			KEXPECT(logged_since(from, "SysRq : This sysrq operation is disabled.\n"));
		else
			KEXPECT(!logged_since(from, "SysRq"));
		__handle_sysrq('4', nullptr, 0);
		KEXPECT(console_loglevel == 4);
	}
	__sysrq_enabled = saved_mask;
	console_loglevel = saved_level;
}

KTEST(sysrq_register_takes_only_an_empty_slot)
{
	KEXPECT(register_sysrq_key('b', &kt_op) == -1);
	KEXPECT(__sysrq_get_key_op('b') != &kt_op);
	KEXPECT(register_sysrq_key('a', &kt_op) == 0);
	KEXPECT(__sysrq_get_key_op('a') == &kt_op);
	KEXPECT(register_sysrq_key('a', &kt_other) == -1);
	kt_runs = 0;
	__handle_sysrq('a', nullptr, 0);
	KEXPECT(kt_runs == 1 && kt_key == 'a');
	// A mask of 0: only with everything enabled.
	int saved_mask = __sysrq_enabled;
	__sysrq_enabled = 0x1fe;
	handle_sysrq('a', nullptr);
	KEXPECT(kt_runs == 1);
	__sysrq_enabled = 1;
	handle_sysrq('a', nullptr);
	KEXPECT(kt_runs == 2);
	__sysrq_enabled = saved_mask;
	KEXPECT(unregister_sysrq_key('a', &kt_other) == -1);
	KEXPECT(unregister_sysrq_key('a', &kt_op) == 0);
	KEXPECT(__sysrq_get_key_op('a') == nullptr);
	KEXPECT(unregister_sysrq_key('a', &kt_op) == -1);
	// A key without a slot: the registration "succeeds" and stores nothing.
	KEXPECT(register_sysrq_key('#', &kt_op) == 0);
	KEXPECT(__sysrq_get_key_op('#') == nullptr);
	KEXPECT(__sysrq_get_key_op('A') == nullptr);
}
