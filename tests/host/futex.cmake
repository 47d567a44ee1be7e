# Futex keys and their hash; rt-mutexes (boosting along the owner chain,
# deadlock detection, pending-owner steals) under the fake scheduler.
vorix_host_test(futex_key_test TESTS futex_key_test.cc KERNEL kernel/futex/futex_key.cc)
vorix_host_test(rtmutex_test TESTS rtmutex_test.cc fake_sched.cc
  KERNEL kernel/locking/rtmutex.cc lib/plist.cc kernel/locking/mutex.cc lib/kernel_lock.cc)
# epoll's ready list, overflow list and nesting checks over fake targets.
vorix_host_test(eventpoll_test TESTS eventpoll_test.cc fake_sched.cc
  KERNEL fs/events/eventpoll.cc kernel/locking/wait.cc kernel/locking/mutex.cc lib/rbtree.cc)
# The priority-sifting reader/writer lock's slow paths.
vorix_host_test(psrwlock_test TESTS psrwlock_test.cc fake_sched.cc KERNEL lib/psrwlock.cc)
