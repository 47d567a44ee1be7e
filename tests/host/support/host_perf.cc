// Host stand-ins (weak) for the performance-event hooks that the scheduler,
// fault, fork and exit code call: no events are ever open.
struct task_struct;
struct regs_frame;
// Declared here because the file includes no header. The linker matches the array below by name
// alone, so this layout must agree with the type its users declare.
typedef struct {
	int counter;
} host_atomic_t;

extern "C" {
// Static storage starts all nine counters at zero, and the empty hooks below never raise one.
// Valid indexes are 0 to 8.
__attribute__((weak)) host_atomic_t perf_swevent_enabled[9];
__attribute__((weak)) void __perf_sw_event(unsigned int, unsigned long long, int, regs_frame *, unsigned long long) {}
__attribute__((weak)) void perf_event_task_tick(task_struct *, int) {}
__attribute__((weak)) void perf_event_task_sched_in(task_struct *, int) {}
__attribute__((weak)) void perf_event_task_sched_out(task_struct *, task_struct *, int) {}
// Zero is the kernel's usual success value; nothing is attached to the task, so the exit and free
// hooks have nothing to undo.
__attribute__((weak)) int perf_event_init_task(task_struct *) { return 0; }
__attribute__((weak)) void perf_event_exit_task(task_struct *) {}
__attribute__((weak)) void perf_event_free_task(task_struct *) {}
__attribute__((weak)) void perf_event_fork(task_struct *) {}
__attribute__((weak)) void perf_event_comm(task_struct *) {}
__attribute__((weak)) int perf_event_task_enable(void) { return 0; }
__attribute__((weak)) int perf_event_task_disable(void) { return 0; }
__attribute__((weak)) void init_hw_perf_events(void) {}
__attribute__((weak)) void perf_events_lapic_init(void) {}
__attribute__((weak)) void perf_event_do_pending(void) {}
__attribute__((weak)) void perf_event_do_pending_softirq(void) {}
}
