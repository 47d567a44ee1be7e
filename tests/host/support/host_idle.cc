// Host stand-ins for the idle-routine choice made during CPU
// identification: host tests keep no idle routine.
struct x86_cpuinfo;

extern "C" {
__attribute__((weak)) void select_idle_routine(const x86_cpuinfo *) {}
__attribute__((weak)) void init_c1e_mask(void) {}
}
