# The key service from a user program (tests/user/keys), with its own
# /sbin/request-key.
vorix_user_program(NAME keys SOURCES ${VORIX_USER_SRC}/keys/keys.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_user_program(NAME keys-request-key SOURCES ${VORIX_USER_SRC}/keys/request_key_helper.c
  FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME keys INIT keys PROGRAMS keys-request-key=/sbin/request-key)
vorix_machine_test(NAME keys IMAGE vorix ARCHIVE keys MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 240 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]])
# Construction through a key type's own upcall, with auxiliary data, an
# update racing the instantiation, key states and charges, searches and the
# removal of a type, compaction of a keyring, a full keyring, an authorisation key's
# description with and without its record, in the kernel (tests/kernel/keys_ktest.cc).
vorix_machine_test(NAME keys-ktest IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 240
  CMDLINE "${VORIX_EARLY} ktest=request_key_passes_auxiliary_data_to_the_upcall,instantiation_frees_a_payload_an_early_update_set,key_charges_states_and_revocation,keyring_search_results_and_type_removal,keyring_gc_keeps_live_links_in_reverse,keyring_full_refuses_and_same_name_replaces,request_key_auth_describe_with_and_without_a_record"
  EXPECT [[ktest: 7 passed, 0 failed]] REJECT [[ktest: .* FAILED]] [[kernel BUG|WARNING: at]])
# A key given a new timeout on another processor while its keyring is
# compacted: the copy stays within the new list.
vorix_machine_test(NAME keys-gc-revive-smp2 IMAGE vorix-test MACHINES q35 ACCELS tcg SMP 2 MEMORY 128M
  TIMEOUT 240 CMDLINE "${VORIX_EARLY} ktest=keyring_gc_racing_a_revived_key_stays_within_its_list"
  EXPECT "^ktest: keyring_gc_racing_a_revived_key_stays_within_its_list ok$" [[^ktest: 1 passed, 0 failed]]
  REJECT "^ktest: keyring_gc_racing_a_revived_key_stays_within_its_list FAILED")
