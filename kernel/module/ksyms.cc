// Exports of core services defined in files that do not declare their
// own: the library, the log, allocation and the parameter routines every
// module with parameters refers to.
#include "vorix/bug.h"
#include "vorix/capability.h"
#include "vorix/export.h"
#include "vorix/fs.h"
#include "vorix/kthread.h"
#include "vorix/miscdevice.h"
#include "vorix/moduleparam.h"
#include "vorix/panic.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/timer.h"

extern "C" {
// An exported name can be found by the module loader's find_symbol. A module that needs a name
// exported nowhere fails to load with "Unknown symbol", unless its reference is weak.
EXPORT_SYMBOL(printk);
EXPORT_SYMBOL(vprintk);
EXPORT_SYMBOL(sprintf);
EXPORT_SYMBOL(snprintf);
EXPORT_SYMBOL(vsnprintf);
// Compilers may emit calls to memcpy and memset for plain copies and initialisers, so a module can
// need them without naming them in its source.
EXPORT_SYMBOL(memcpy);
EXPORT_SYMBOL(memset);
EXPORT_SYMBOL(strlen);
EXPORT_SYMBOL(strcmp);
EXPORT_SYMBOL(__kmalloc);
EXPORT_SYMBOL(kfree);
EXPORT_SYMBOL(capable);
EXPORT_SYMBOL(msleep);
EXPORT_SYMBOL(panic);
EXPORT_SYMBOL(warn_slowpath_null);
EXPORT_SYMBOL(warn_slowpath_fmt);
EXPORT_SYMBOL(kthread_create);
EXPORT_SYMBOL(wake_up_process);
EXPORT_SYMBOL(wake_up_process_sync);
EXPORT_SYMBOL(wake_up_process_mutex);
EXPORT_SYMBOL(wake_up_process_mutex_sync);
EXPORT_SYMBOL(misc_register);
EXPORT_SYMBOL(misc_deregister);
EXPORT_SYMBOL(simple_read_from_buffer);

EXPORT_SYMBOL(parse_args);
// The set and get routines go in pairs by type. A parameter entry that refers to both needs both
// exported, so a new type has to be added here as a pair.
EXPORT_SYMBOL(param_set_byte);
EXPORT_SYMBOL(param_get_byte);
EXPORT_SYMBOL(param_set_short);
EXPORT_SYMBOL(param_get_short);
EXPORT_SYMBOL(param_set_ushort);
EXPORT_SYMBOL(param_get_ushort);
EXPORT_SYMBOL(param_set_int);
EXPORT_SYMBOL(param_get_int);
EXPORT_SYMBOL(param_set_uint);
EXPORT_SYMBOL(param_get_uint);
EXPORT_SYMBOL(param_set_long);
EXPORT_SYMBOL(param_get_long);
EXPORT_SYMBOL(param_set_ulong);
EXPORT_SYMBOL(param_get_ulong);
EXPORT_SYMBOL(param_set_bool);
EXPORT_SYMBOL(param_get_bool);
EXPORT_SYMBOL(param_set_invbool);
EXPORT_SYMBOL(param_get_invbool);
EXPORT_SYMBOL(param_set_charp);
EXPORT_SYMBOL(param_get_charp);
EXPORT_SYMBOL(param_set_copystring);
EXPORT_SYMBOL(param_get_string);
// Array parameters use this pair in the same way.
EXPORT_SYMBOL(param_array_set);
EXPORT_SYMBOL(param_array_get);
}
