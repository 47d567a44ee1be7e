# The scheduler and synchronisation: the schedule core and fair class over
# simulated run queues, the scheduler clock, the sleeping locks and wait
# queues under a fake scheduler, notifier chains, RCU over simulated
# processors, pids and the byte FIFO.
set(sched_core kernel/sched/core.cc kernel/sched/fair.cc kernel/sched/hrtick.cc kernel/sched/rt.cc kernel/sched/idletask.cc kernel/sched/wake.cc
    kernel/sched/params.cc kernel/sched/cputime.cc kernel/sched/setup.cc kernel/sched/rt_bandwidth.cc
    kernel/sched/shares.cc kernel/sched/fair_place.cc kernel/sched/balance.cc kernel/sched/fair_balance.cc
    kernel/sched/domains.cc lib/rbtree.cc lib/plist.cc lib/bitmap.cc lib/find_bit.cc lib/hweight.cc lib/cpumask.cc)
vorix_host_test(sched_fair_test TESTS sched_fair_test.cc sched_env.cc KERNEL ${sched_core})
vorix_host_test(sched_clock_test TESTS sched_clock_test.cc KERNEL kernel/sched/clock.cc)
vorix_host_test(sync_test TESTS sync_test.cc fake_sched.cc
  KERNEL kernel/locking/wait.cc kernel/locking/completion.cc kernel/locking/mutex.cc kernel/locking/semaphore.cc kernel/locking/rwsem.cc
         lib/rwsem.cc lib/kernel_lock.cc lib/dec_and_lock.cc)
vorix_host_test(notifier_test TESTS notifier_test.cc KERNEL kernel/notifier.cc kernel/locking/spinlock.cc)
vorix_host_test(rcu_test TESTS rcu_test.cc KERNEL kernel/rcu/rcutree.cc kernel/module/params.cc)
vorix_host_test(kfifo_test TESTS kfifo_test.cc KERNEL kernel/kfifo.cc)
vorix_host_test(pid_test TESTS pid_test.cc KERNEL kernel/task/pid.cc kernel/task/pid_namespace.cc lib/find_bit.cc)
vorix_host_test(sched_rt_test TESTS sched_rt_test.cc sched_env.cc KERNEL ${sched_core} kernel/sched/policy.cc)
vorix_host_test(sched_place_test TESTS sched_place_test.cc sched_env.cc KERNEL ${sched_core} kernel/sched/policy.cc)
vorix_host_test(sched_hotplug_test TESTS sched_hotplug_test.cc sched_env.cc
  KERNEL ${sched_core} kernel/sched/policy.cc kernel/sched/hotplug.cc)
vorix_host_test(sched_domains_test TESTS sched_domains_test.cc sched_env.cc KERNEL ${sched_core} kernel/sched/power_savings.cc)
