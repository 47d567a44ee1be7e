// The HID core's "debug" parameter: the host tests set hid_debug directly
// and parse no command line.
#include "vorix/errno.h"
#include "vorix/moduleparam.h"

extern "C" {
int param_set_int(const char *, param_entry *) { return -EINVAL; }
int param_get_int(char *, param_entry *) { return -EINVAL; }
}
