# System V IPC arithmetic: sequence wrap, the permission mode test, the
# queue-count tuning, message selectors and all-or-none semaphore vectors.
vorix_host_test(ipc_rules_test TESTS ipc_rules_test.cc)
# The key service's arithmetic: quota, permission fields, name buckets and
# the remaining-time text of /proc/keys.
vorix_host_test(key_rules_test TESTS key_rules_test.cc)
