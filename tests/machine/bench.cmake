# The user-program benchmarks' boots (bench/run): processes, address
# spaces, pipes, local sockets and cached file reads (tests/user/bench).
foreach(b proc mm pipe)
  vorix_user_program(NAME bench-${b} SOURCES ${VORIX_USER_SRC}/bench/${b}_bench.c)
  vorix_test_archive(NAME bench-${b} INIT bench-${b})
endforeach()
vorix_user_program(NAME bench-net SOURCES ${VORIX_USER_SRC}/bench/net_bench.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME bench-net INIT bench-net)
# UDP datagrams over loopback (tests/user/bench/udp_bench.c).
vorix_user_program(NAME bench-udp SOURCES ${VORIX_USER_SRC}/bench/udp_bench.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME bench-udp INIT bench-udp)
# An ICMP echo across a veth pair into another namespace (tests/user/bench/ipv4_bench.c).
vorix_user_program(NAME bench-ipv4 SOURCES ${VORIX_USER_SRC}/bench/ipv4_bench.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME bench-ipv4 INIT bench-ipv4)
# A frame through a bridge between two veth pairs (tests/user/bench/bridge_bench.c).
vorix_user_program(NAME bench-bridge SOURCES ${VORIX_USER_SRC}/bench/bridge_bench.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME bench-bridge INIT bench-bridge)
# A traced system call's two stops (tests/user/bench/ptrace_bench.c).
vorix_user_program(NAME bench-ptrace SOURCES ${VORIX_USER_SRC}/bench/ptrace_bench.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME bench-ptrace INIT bench-ptrace)
# Swap round trips on a RAM-disk area (tests/user/bench/swap_bench.c).
vorix_user_program(NAME bench-swap SOURCES ${VORIX_USER_SRC}/bench/swap_bench.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME bench-swap INIT bench-swap)
# Sequential reads and writes on a RAM disk (tests/user/bench/ramdisk_bench.c).
vorix_user_program(NAME bench-ramdisk SOURCES ${VORIX_USER_SRC}/bench/ramdisk_bench.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME bench-ramdisk INIT bench-ramdisk)
# Direct 64 KiB reads from QEMU's USB disk on EHCI (tests/user/bench/usb_bench.c).
vorix_user_program(NAME bench-usb SOURCES ${VORIX_USER_SRC}/bench/usb_bench.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME bench-usb INIT bench-usb)
