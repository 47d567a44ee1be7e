#pragma once
// The console selection (drivers/char/selection.cc): marking, copying and
// pasting text of the foreground console.
#include "vorix/vt_kern.h"

__BEGIN_C
extern vc_data *sel_cons;
// From the user record after the subcode byte; the console mutex held.
// 0, -EFAULT, -EINVAL (unknown mode) or -ENOMEM.
[[nodiscard]] int set_selection(const tiocl_selection *arg, tty_struct *tty);
void clear_selection(void);
// The copied text as typed input of tty; sleeps, takes the console mutex itself.
int paste_selection(tty_struct *tty);
// The 256-bit word-character table from offset 4 of a user buffer.
[[nodiscard]] int sel_loadlut(const char *p);
bool vt_holds_selection(vc_data *vc);
// Hands len bytes to tty's line discipline, waiting while it is throttled (vt.cc).
int vt_paste_to_tty(tty_struct *tty, const char *text, int len);
__END_C
