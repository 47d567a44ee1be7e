# The user-program benchmarks' boots (bench/run): processes, address
# spaces, pipes and cached file reads (tests/user/bench).
foreach(b proc mm pipe)
  vorix_user_program(NAME bench-${b} SOURCES ${VORIX_USER_SRC}/bench/${b}_bench.c)
  vorix_test_archive(NAME bench-${b} INIT bench-${b})
endforeach()
