# Checks of the source tree's layering: no subsystem includes another's
# private header, and no stand-in of kernel/pending outlives the real
# definition.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME layering.private_headers
  COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tools/check-private-headers
          --root ${CMAKE_SOURCE_DIR})
set_tests_properties(layering.private_headers PROPERTIES TIMEOUT 60)

if(TARGET vorix_kobj)
  set(kobj_list ${CMAKE_BINARY_DIR}/layering/kernel-objects.txt)
  file(GENERATE OUTPUT ${kobj_list} CONTENT "$<JOIN:$<TARGET_OBJECTS:vorix_kobj>,\n>\n")
  add_test(NAME layering.stand_ins
    COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tools/check-stand-ins
            --objects ${kobj_list} --nm ${CMAKE_NM})
  set_tests_properties(layering.stand_ins PROPERTIES TIMEOUT 60)
endif()
