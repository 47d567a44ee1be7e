// What becomes of a system call that a signal interrupted: the decision
// over its restart code, whether a handler runs and the handler's flags.
#include "vorix/errno.h"
#include "vorix/signal.h"

restart_action signal_restart_action(long ax, bool handler, unsigned long sa_flags)
{
	switch (ax) {
	case -ERESTART_RESTARTBLOCK:
		return handler ? restart_action::eintr : restart_action::restart_block;
	case -ERESTARTNOHAND:
		return handler ? restart_action::eintr : restart_action::reexecute;
	case -ERESTARTSYS:
		if (handler && !(sa_flags & SA_RESTART))
			return restart_action::eintr;
		return restart_action::reexecute;
	case -ERESTARTNOINTR:
		return restart_action::reexecute;
	default:
		return restart_action::none;
	}
}
