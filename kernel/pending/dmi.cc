// Stand-in until the DMI scan is built: no firmware strings are known.
#include "vorix/dmi.h"

extern "C" const char *dmi_get_system_info(int field) { return nullptr; }
