# Deferred work: the timer wheel and timed sleeps, softirq rounds and
# tasklet state bits, workqueues and asynchronous start-up work over the
# fake scheduler with fake kernel threads.
vorix_host_test(timer_wheel_test TESTS timer_wheel_test.cc KERNEL kernel/time/timer.cc)
vorix_host_test(softirq_test TESTS softirq_test.cc KERNEL kernel/softirq.cc)
vorix_host_test(workqueue_test TESTS workqueue_test.cc fake_sched.cc fake_kthread.cc
  KERNEL kernel/workqueue.cc kernel/locking/wait.cc kernel/locking/completion.cc lib/find_bit.cc)
vorix_host_test(async_test TESTS async_test.cc fake_sched.cc fake_kthread.cc
  KERNEL kernel/async.cc kernel/locking/wait.cc lib/find_bit.cc)
vorix_host_test(smp_call_test TESTS smp_call_test.cc KERNEL kernel/smp.cc lib/find_bit.cc lib/bitmap.cc lib/hweight.cc)
