# The initcall table of both images, level by level, against the order
# arch/x86/kernel/initcalls.lds gives and the orders start-up relies on.
if(TARGET vorix AND TARGET vorix-test)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  foreach(img vorix vorix-test)
    add_test(NAME initcall_order.${img}
      COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/initcall_order.py
              --image $<TARGET_FILE:${img}>
              --order ${CMAKE_SOURCE_DIR}/arch/x86/kernel/initcalls.lds)
    set_tests_properties(initcall_order.${img} PROPERTIES TIMEOUT 60)
  endforeach()
endif()
