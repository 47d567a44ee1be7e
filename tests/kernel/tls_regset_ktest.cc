// The TLS register set of the 32-bit view: whole 16-byte records inside
// the three slots, read with their GDT entry numbers.
#include "asm/ldt.h"
#include "asm/thread_info.h"
#include "vorix/errno.h"
#include "vorix/ktest.h"
#include "vorix/regset.h"
#include "vorix/sched.h"
#include "vorix/string.h"

// Borrows the current task, flagged as 32-bit for the duration: it looks up the TLS set in the
// task's view, tries get over a table of ranges and set once, then undoes both changes.
KTEST(tls_regset_whole_records_inside_the_slots)
{
	task_struct *me = current;
	u64 saved[GDT_ENTRY_TLS_ENTRIES];
	memcpy(saved, me->thread.tls_desc, sizeof(saved));
	// Must precede the view lookup, which depends on this flag.
	set_tsk_thread_flag(me, THR_IA32);
	const user_regset_view *view = task_user_regset_view(me);
	const user_regset *tls = nullptr;
	for (unsigned i = 0; i < view->n; i++)
		if (view->regsets[i].core_note_type == 0x200)
			tls = &view->regsets[i];
	KEXPECT(tls != nullptr);
	if (tls) {
		user_desc rec[4];
		static const struct {
			// Both in bytes: {32, 32} is aligned but ends at 64, past the three slots' 48.
			unsigned pos, count;
			int want;
		} rows[] = {
			{0, 48, 0}, {16, 32, 0}, {32, 16, 0}, {8, 16, -EINVAL},
			{0, 20, -EINVAL}, {0, 64, -EINVAL}, {32, 32, -EINVAL},
		};
		for (const auto &r : rows) {
			memset(rec, 0x5a, sizeof(rec));
			KEXPECT(tls->get(me, tls, r.pos, r.count, rec, nullptr) == r.want);
		}
		memset(rec, 0, sizeof(rec));
		KEXPECT(tls->get(me, tls, 16, 32, rec, nullptr) == 0);
		// Position 16 skips one record, so rec[0] is the second slot, 12 + 1.
		KEXPECT(rec[0].entry_number == 13 && rec[1].entry_number == 14);
		KEXPECT(tls->set(me, tls, 8, 16, rec, nullptr) == -EINVAL);
	}
	clear_tsk_thread_flag(me, THR_IA32);
	memcpy(me->thread.tls_desc, saved, sizeof(saved));
}
