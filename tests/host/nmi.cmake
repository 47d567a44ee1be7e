# The NMI watchdog's rules: its boot option, the lock-up count and the
# counter period of a 32-bit performance counter.
vorix_host_test(nmi_rules_test TESTS nmi_rules_test.cc)
