# The tracing engine layer's rules: how answers merge into a pass, what a
# pass leaves pending, how signals are reported and how engine lists move.
vorix_host_test(utrace_rules_test TESTS utrace_rules_test.cc KERNEL kernel/task/utrace_rules.cc)
