// Stand-in until the freezer is built: nothing ever asks tasks to freeze.
#include "vorix/sched.h"

extern "C" {
void set_freezable(void) { current->flags &= ~PF_NOFREEZE; }
bool freezing(task_struct *) { return false; }
bool try_to_freeze(void) { return false; }
}
