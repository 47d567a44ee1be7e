// Host stand-in for the firmware table: a machine with no DMI strings.
// Weak, so a test that links the scan gets the real one.
extern "C" __attribute__((weak)) const char *dmi_get_system_info(int) { return nullptr; }
