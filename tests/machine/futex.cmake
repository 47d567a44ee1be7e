# Futexes, PI futexes, robust lists and musl's pthreads from user space
# (tests/user/futex).
vorix_user_program(NAME futex SOURCES ${VORIX_USER_SRC}/futex/futex.c FLAGS -I${CMAKE_SOURCE_DIR}/include -pthread)
vorix_test_archive(NAME futex INIT futex)
vorix_machine_test(NAME futex IMAGE vorix ARCHIVE futex MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 240 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]])

# epoll, eventfd and signalfd from user space (tests/user/futex/events.c).
vorix_user_program(NAME events SOURCES ${VORIX_USER_SRC}/futex/events.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME events INIT events)
vorix_machine_test(NAME events IMAGE vorix ARCHIVE events MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 240 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]])

# epoll items' lifetime: last close, duplicates, inner instances, the
# refused exclusive forms (tests/user/futex/epoll_life.c).
vorix_user_program(NAME epoll-life SOURCES ${VORIX_USER_SRC}/futex/epoll_life.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME epoll-life INIT epoll-life)
vorix_machine_test(NAME epoll-life IMAGE vorix ARCHIVE epoll-life MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 240 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]])

# inotify and dnotify from user space (tests/user/futex/notify.c).
vorix_user_program(NAME notify SOURCES ${VORIX_USER_SRC}/futex/notify.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME notify INIT notify)
vorix_machine_test(NAME notify IMAGE vorix ARCHIVE notify MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 240 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]])

# The futex and epoll benchmarks' boot (bench/run "futex").
vorix_user_program(NAME bench-futex SOURCES ${VORIX_USER_SRC}/bench/futex_bench.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME bench-futex INIT bench-futex)

# Requeue to PI futexes by an unprivileged user (tests/user/futex/requeue_pi.c):
# a futex named twice, owners that unlock or die with waiters moved on.
vorix_user_program(NAME futex-requeue-pi SOURCES ${VORIX_USER_SRC}/futex/requeue_pi.c FLAGS -I${CMAKE_SOURCE_DIR}/include -pthread)
vorix_test_archive(NAME futex-requeue-pi INIT futex-requeue-pi)
foreach(n 1 2)
  vorix_machine_test(NAME futex-requeue-pi-smp${n} IMAGE vorix ARCHIVE futex-requeue-pi MACHINES q35 ACCELS tcg
    MEMORY 128M SMP ${n} TIMEOUT 120 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
    REJECT [[^vt: .* FAILED]])
endforeach()
