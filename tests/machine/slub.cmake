# Object allocator debugging on the machine: a deliberate double free in
# the test image and its report on the console; a start-up with every
# cache debugged that finds nothing wrong.

set(slub_hex [[0x[0-9a-f]{16}]])
vorix_machine_test(NAME slub-double-free IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 180 CMDLINE "${VORIX_EARLY} ktest=slub_debug_double_free"
  EXPECT [[^SLUB: Genslabs=13, HWalign=64, Order=0-3, MinObjects=0, CPUs=[0-9]+, Nodes=1$]]
         [[^=============================================================================$]]
         [[^BUG slub-double-free: Object already free$]]
         [[^-----------------------------------------------------------------------------$]]
         [[^INFO: Allocated in \S+ age=[0-9]+ cpu=0 pid=[0-9]+$]]
         [[^INFO: Freed in \S+ age=[0-9]+ cpu=0 pid=[0-9]+$]]
         "^INFO: Slab ${slub_hex} objects=39 used=0 fp=${slub_hex} flags=0x[0-9a-f]{4,16}$"
         "^INFO: Object ${slub_hex} @offset=0 fp=${slub_hex}$"
         "^  Object ${slub_hex}:  6b( 6b){15} k{16}$"
         "^ Redzone ${slub_hex}:  bb( bb){7} "
         "^ Padding ${slub_hex}:  5a( 5a){7} +ZZZZZZZZ +$"
         "^FIX slub-double-free: Object at ${slub_hex} not freed$"
         [[^ktest: slub_debug_double_free ok$]]
         ${VORIX_STARTUP_END})

# Every cache with sanity checks, red zones, poison and tracking (the
# unknown letter is skipped): the kmalloc classes run clean.
vorix_machine_test(NAME slub-debug-all IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 240 CMDLINE "${VORIX_EARLY} slub_debug=FZPUx ktest=slub_every_kmalloc_class"
  EXPECT [[^slub_debug option 'x' unknown\. skipped$]]
         [[^SLUB: Genslabs=13, ]]
         [[^ktest: slub_every_kmalloc_class ok$]]
         ${VORIX_STARTUP_END}
  REJECT [[^BUG ]] [[^FIX ]] [[^SLUB .*: ]])
