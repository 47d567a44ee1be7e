// Stand-in until CPU-time timers are built: no task has one armed.
struct task_struct;
extern "C" void run_posix_cpu_timers(task_struct *) {}
