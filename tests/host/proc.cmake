# Processes: credentials, the capability rules and the security table,
# the set-id calls, resource-limit checks.
vorix_host_test(cred_test TESTS cred_test.cc
  KERNEL kernel/cred.cc kernel/capability.cc kernel/sys.cc kernel/rlimit.cc security/commoncap.cc
         security/commoncap_exec.cc security/security.cc security/security_defaults.cc lib/dec_and_lock.cc)
