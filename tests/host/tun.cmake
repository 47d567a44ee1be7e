# The TUN/TAP driver's pure decisions: offload requests, write header
# checks, free room and throttle thresholds, and its settings' parsing.
vorix_host_test(tun_logic_test TESTS tun_logic_test.cc)
