# /proc/crypto under busybox: the built-in algorithms with their drivers,
# priorities and passed self-tests.
vorix_test_archive(NAME crypto-proc BUSYBOX SCRIPTS ${VORIX_USER_SRC}/crypto/proc.sh=/init)
vorix_machine_test(NAME crypto-proc IMAGE vorix ARCHIVE crypto-proc ACCELS tcg MEMORY 128M
  TIMEOUT 240 CMDLINE "${VORIX_EARLY}"
  EXPECT [[^crypto: block md5-generic$]] [[^crypto: block sha1-generic$]] [[^crypto: block crc32c-generic$]]
         [[^crypto: block krng$]] [[^crypto: no larval$]] [[^crypto: all passed$]] [[^crypto: mode 0444$]]
         [[^crypto: no test for stdrng$]] [[^crypto: done$]]
  REJECT [[^crypto: MISMATCH]] [[^crypto: FAILED]])
# The in-kernel tests: the manager's threads, digests over pages, a
# failing self-test, the IV generators and the compression self-tests
# (tests/kernel/crypto_ktest.cc).
vorix_machine_test(NAME crypto-ktest IMAGE vorix-test MACHINES q35 ACCELS tcg SMP 2 MEMORY 128M TIMEOUT 240
  CMDLINE "${VORIX_EARLY} ktest=crypto_builtins_passed_their_self_tests,crypto_digests_over_pages_match_known_answers,crypto_failed_self_test_is_refused,crypto_iv_generators_wrap_a_mode_on_first_use,crypto_compression_self_tests"
  EXPECT [[ktest: 5 passed, 0 failed]] [[alg: hash: Test 1 failed for sha1-ktest-broken]]
         [[alg: comp: Compression test 1 failed for ktest-comp-generic]] [[alg: comp: Compression test 1 failed for lzo-ktest: output len = ]]
  REJECT [[ktest: .* FAILED]])
