# module.cmake -- the module as a host sees it: its exports, a C caller, concurrent use.
add_executable(module_abi_test ${CMAKE_CURRENT_SOURCE_DIR}/module_abi_test.c)
target_include_directories(module_abi_test PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(module_abi_test PRIVATE ${CMAKE_DL_LIBS})
add_dependencies(module_abi_test cvdomainkeys)
add_test(NAME module_abi
    COMMAND module_abi_test $<TARGET_FILE:cvdomainkeys> ${CVDK_TEST_DATA}/keys/test2048.pem
            ${CVDK_TEST_DATA}/verify/verify.zone ${CMAKE_CURRENT_BINARY_DIR})
add_test(NAME module_exports
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/exports_check.sh $<TARGET_FILE:cvdomainkeys>)
set_tests_properties(module_abi module_exports PROPERTIES LABELS integration)

add_executable(concurrency_tests ${CMAKE_CURRENT_SOURCE_DIR}/concurrency_test.cpp)
target_link_libraries(concurrency_tests PRIVATE cvdk_core cvdk_test_support)
gtest_discover_tests(concurrency_tests PROPERTIES LABELS concurrency DISCOVERY_TIMEOUT 60)
if(TARGET milter_concurrency_tests)
    add_dependencies(concurrency_tests milter_concurrency_tests cvdk-milter)
endif()
