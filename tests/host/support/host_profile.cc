// Host stand-ins for the profiling hooks that the task and mapping code
// call: no profiler is listening. Weak, so that a test linking
// kernel/profile.cc gets the real ones.
struct task_struct;

extern "C" __attribute__((weak)) void profile_task_exit(task_struct *) {}
extern "C" __attribute__((weak)) int profile_handoff_task(task_struct *) { return 0; }
extern "C" __attribute__((weak)) void profile_munmap(unsigned long) {}
struct vm_area_struct;
// No performance event wants mmap records on the host.
extern "C" __attribute__((weak)) void perf_event_mmap(vm_area_struct *) {}
// Sleep profiling asks where a woken task waited; no stacks to walk here.
extern "C" __attribute__((weak)) unsigned long get_wchan(task_struct *) { return 0; }
