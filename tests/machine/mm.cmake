# Address spaces on the real page tables: fork copy-on-write and the free
# page count, stack growth and its guard page, the region calls.
foreach(t mm_fork_copy_on_write_and_free_pages mm_stack_growth_and_guard mm_protect_remap_advise
    mm_remap_vmalloc_range_maps_a_buffer)
  vorix_machine_test(NAME ${t} IMAGE vorix-test ACCELS tcg MEMORY 128M TIMEOUT 180
    CMDLINE "${VORIX_EARLY} ktest=${t}"
    EXPECT "^ktest: ${t} ok$" REJECT "^ktest: ${t} FAILED")
endforeach()
