// Stand-ins until high-resolution timers are built: no absolute timers to
// re-evaluate when the clock is set or resumes.
extern "C" {
void clock_was_set(void) {}
void hres_timers_resume(void) {}
}

// None are queued, so the tick and the TIMER softirq find nothing of
// theirs to run.
extern "C" {
void hrtimer_run_pending(void) {}
void hrtimer_run_queues(void) {}
}
