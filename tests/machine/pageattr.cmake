# A write to the kernel's read-only data once start-up has protected it
# (tests/kernel/pageattr_faults.cc, "pageattr_test=rodata_write", run right
# after mark_rodata_ro) oopses as a write to a present read-only page.
vorix_machine_test(NAME pageattr-rodata-write IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 240 CMDLINE "${VORIX_EARLY} pageattr_test=rodata_write" NO_DEFAULT_REJECTS EXIT_STATUS 0
  EXPECT [[^pageattr_test: writing read-only data at ffffffff8[0-9a-f]{7}$]]
         [[^BUG: unable to handle kernel paging request at ffffffff8[0-9a-f]{7}$]]
         [[^IP: \[<ffffffff[0-9a-f]{8}>\] ]] [[^PGD [0-9a-f]+ PUD [0-9a-f]+ PMD [0-9a-f]+ PTE [0-9a-f]+$]]
         [[^Oops: 0003 \[#1\] SMP $]] [[^Stack:$]] [[^Call Trace:$]]
         [[^---\[ end trace [0-9a-f]{16} \]---$]]
  REJECT [[^pageattr_test: the write went through$]] [[^kernel tried to execute NX-protected page]]
         [[^Thread overran stack]])

# A call into read-only data, which is not executable: the oops says so.
vorix_machine_test(NAME pageattr-rodata-exec IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 240 CMDLINE "${VORIX_EARLY} pageattr_test=rodata_exec" NO_DEFAULT_REJECTS EXIT_STATUS 0
  EXPECT [[^pageattr_test: calling read-only data at ffffffff8[0-9a-f]{7}$]]
         [[^kernel tried to execute NX-protected page - exploit attempt\? \(uid: 0\)$]]
         [[^BUG: unable to handle kernel paging request at ffffffff8[0-9a-f]{7}$]]
         [[^Oops: 0011 \[#1\] SMP $]] [[^---\[ end trace [0-9a-f]{16} \]---$]]
  REJECT [[^pageattr_test: the call returned$]] [[^Thread overran stack]])

# A fault on a stack whose end word was overwritten names the overrun.
vorix_machine_test(NAME pageattr-stack-end IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 240 CMDLINE "${VORIX_EARLY} pageattr_test=stack_end" NO_DEFAULT_REJECTS EXIT_STATUS 0
  EXPECT [[^BUG: unable to handle kernel NULL pointer dereference at \(null\)$]]
         [[^Thread overran stack, or stack corrupted$]] [[^---\[ end trace [0-9a-f]{16} \]---$]]
  REJECT [[^pageattr_test: the read went through$]] [[^kernel tried to execute NX-protected page]])
