// Host stand-in for the probe bookkeeping the scheduler calls when a dead
// task is switched out: no return probes exist on the host.
struct task_struct;

extern "C" __attribute__((weak)) void kprobe_flush_task(task_struct *) {}
