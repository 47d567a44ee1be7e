// Stand-in until the 32-bit entries are built: the 32-bit SYSCALL target
// stays ignore_sysret and SYSENTER is not set up.
extern "C" void syscall32_cpu_init(void) {}
