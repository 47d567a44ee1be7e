# Processes: credentials, the capability rules and the security table,
# the set-id calls, resource-limit checks.
vorix_host_test(cred_test TESTS cred_test.cc
  KERNEL kernel/task/cred.cc kernel/task/capability.cc kernel/task/sys.cc kernel/task/rlimit.cc security/commoncap.cc
         security/commoncap_exec.cc security/security.cc security/security_defaults.cc lib/dec_and_lock.cc)
