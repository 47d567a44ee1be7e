# Address spaces on the real page tables: fork copy-on-write and the free
# page count, stack growth and its guard page, the region calls, an
# mlock cut short by a fatal signal, a
# driver's page made writable after page_mkwrite, the program file kept
# while a region maps it, a file fault that lost the race giving its page
# back, a driver's walk over a range's entries, the
# buffered write path's copies from user segments, tmpfs file handles,
# private copies made by writes to a file mapping,
# a file range unmapped from linear and non-linear regions (and not
# widened by a stale restart address), a hole
# punched through a shared mapping (its file held while the space is
# unlocked), madvise waiting for a reader of the space only where the
# advice changes the regions, pages mapped without
# access rights reached by munlock, forced reads, remap_file_pages and the
# reverse-mapping walks, the reference walk ending at a locked region,
# the cluster scan of a locked non-linear region (and its question to the
# notifiers), the look-up through a driver's raw-frame mapping, and a
# forced write whose private copy is zapped before its look-up, and the
# file region tree's regions of one key found and removed in any order, and
# the refusals of a driver's page insertion and of pinning a raw region.
foreach(t mm_fork_copy_on_write_and_free_pages mm_stack_growth_and_guard mm_protect_remap_advise
    mm_mlock_stopped_by_a_fatal_signal_says_so
    mm_remap_vmalloc_range_maps_a_buffer mm_driver_page_mkwrite_makes_the_page_writable
    mm_file_fault_that_lost_the_race_drops_its_page
    mm_exe_file_goes_with_the_last_executable_region mm_apply_to_page_range_visits_every_entry
    mm_private_file_write_copies_the_page
    mm_iov_iter_copy_faults_pages_in mm_shmem_file_handles mm_rmap_walks_group_and_locked_copies
    mm_unmap_mapping_range_reaches_every_region mm_unmap_mapping_range_ignores_a_stale_restart_address
    mm_madvise_remove_punches_a_hole
    madvise_takes_the_space_lock_as_the_advice_needs madvise_remove_holds_the_file_while_the_space_is_unlocked
    mm_protnone_pages_are_mapped_pages
    mm_nonlinear_remap_over_protnone_pages mm_rmap_walks_see_protnone_entries
    mm_page_referenced_stops_at_a_locked_region mm_nonlinear_locked_cluster_keeps_its_pages
    mm_follow_pfn_looks_through_raw_frame_mappings mm_munmap_break_leaves_no_stale_translation
    mm_munlock_walk_of_a_file_page_answers_what_it_did mm_nonlinear_cluster_unmap_asks_the_notifiers
    gup_forced_write_never_reaches_the_file_page vma_prio_tree_same_key_regions_share_one_node
    mm_driver_insertions_refuse_what_they_must)
  vorix_machine_test(NAME ${t} IMAGE vorix-test ACCELS tcg MEMORY 128M TIMEOUT 180
    CMDLINE "${VORIX_EARLY} ktest=${t}"
    EXPECT "^ktest: ${t} ok$" REJECT "^ktest: ${t} FAILED")
endforeach()

# The fault report's region name: the last part of the file's path as
# d_path forms it, a shared-memory file shown deleted.
vorix_machine_test(NAME mm_print_vma_addr_names_the_file IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 180 CMDLINE "${VORIX_EARLY} ktest=mm_print_vma_addr_names_the_file"
  EXPECT [[^mm-vma-addr: ktest-vma-addr \(deleted\)\[50000000\+4000\]$]] "^ktest: mm_print_vma_addr_names_the_file ok$"
  REJECT "^ktest: mm_print_vma_addr_names_the_file FAILED")

# A tmpfs file shrunk while another processor fills the page past the new
# size: no page stays behind in the cache.
vorix_machine_test(NAME tmpfs-shrink-race-smp2 IMAGE vorix-test MACHINES q35 ACCELS tcg SMP 2 MEMORY 128M
  TIMEOUT 180 CMDLINE "${VORIX_EARLY} ktest=tmpfs_shrink_racing_a_fill_leaves_no_page_beyond_the_size"
  EXPECT "^ktest: tmpfs_shrink_racing_a_fill_leaves_no_page_beyond_the_size ok$" [[^ktest: 1 passed, 0 failed]]
  REJECT "^ktest: tmpfs_shrink_racing_a_fill_leaves_no_page_beyond_the_size FAILED")

# A page removed from the cache by truncation or invalidation on one
# processor while another holds its group charge's lock: tree_lock is let
# go before the charge is released (tests/kernel/pagecache_ktest.cc).
vorix_machine_test(NAME pagecache-uncharge-smp2 IMAGE vorix-test MACHINES q35 ACCELS tcg SMP 2 MEMORY 128M
  TIMEOUT 180 CMDLINE "${VORIX_EARLY} ktest=pagecache_removal_releases_the_charge_after_tree_lock"
  EXPECT "^ktest: pagecache_removal_releases_the_charge_after_tree_lock ok$" [[^ktest: 1 passed, 0 failed]]
  REJECT "^ktest: pagecache_removal_releases_the_charge_after_tree_lock FAILED")

# Pages in the LRU vectors of a processor taken offline reach the lists
# (tests/kernel/lru_ktest.cc). "lpj=" spares the returning processor its
# delay-loop calibration, as in hotplug.cmake.
vorix_machine_test(NAME lru-offline-processor-smp2 IMAGE vorix-test MACHINES q35 ACCELS tcg SMP 2 MEMORY 128M
  TIMEOUT 180 CMDLINE "${VORIX_EARLY} ${VORIX_PRESET_LPJ} ktest=lru_vectors_of_an_offline_processor_reach_the_lists"
  EXPECT "^ktest: lru_vectors_of_an_offline_processor_reach_the_lists ok$" [[^ktest: 1 passed, 0 failed]]
  REJECT "^ktest: lru_vectors_of_an_offline_processor_reach_the_lists FAILED")

# The page-table walker (tests/kernel/pagewalk_ktest.cc): holes at every
# level and the stopping result; a huge-page region beside an ordinary one.
vorix_machine_test(NAME walk_page_range_holes_entries_and_stop IMAGE vorix-test ACCELS tcg MEMORY 128M
  TIMEOUT 180 CMDLINE "${VORIX_EARLY} ktest=walk_page_range_holes_entries_and_stop"
  EXPECT "^ktest: walk_page_range_holes_entries_and_stop ok$"
  REJECT "^ktest: walk_page_range_holes_entries_and_stop FAILED")
vorix_machine_test(NAME walk_page_range_huge_region_beside_small IMAGE vorix-test MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 180 CMDLINE "${VORIX_EARLY} hugepages=2 ktest=walk_page_range_huge_region_beside_small"
  EXPECT "^ktest: walk_page_range_huge_region_beside_small ok$"
  REJECT "^ktest: walk_page_range_huge_region_beside_small FAILED" [[BUG]] [[Bad page]] [[bad pmd]])

# MMU notifiers (tests/kernel/mmu_notifier_ktest.cc): the range hooks of an
# unmapping, one release per notifier, and the notifier record freed with
# its address space.
vorix_machine_test(NAME mmu_notifier_hooks_release_once_and_record_freed IMAGE vorix-test ACCELS tcg
  MEMORY 128M TIMEOUT 180 CMDLINE "${VORIX_EARLY} ktest=mmu_notifier_hooks_release_once_and_record_freed"
  EXPECT "^ktest: mmu_notifier_hooks_release_once_and_record_freed ok$"
  REJECT "^ktest: mmu_notifier_hooks_release_once_and_record_freed FAILED")
