# tests/integration/dns.cmake -- the TXT lookup against NSD and a scripted faulty responder.
find_program(CVDK_NSD_PROGRAM nsd PATHS /usr/sbin /usr/local/sbin)
if(NOT CVDK_NSD_PROGRAM)
    set(CVDK_NSD_PROGRAM /usr/sbin/nsd)  # the tests skip themselves when it is missing
endif()
set(CVDK_DNS_PYTHON /usr/bin/python3)  # Debian's, which has python3-dnspython
set(CVDK_DNS_TESTS ${CMAKE_CURRENT_LIST_DIR}/dns)

add_executable(integration_dns
    ${CVDK_DNS_TESTS}/local_servers.cpp
    ${CVDK_DNS_TESTS}/nsd_lookup_test.cpp
    ${CVDK_DNS_TESTS}/faulty_responder_test.cpp)
target_include_directories(integration_dns PRIVATE ${CVDK_DNS_TESTS})
target_link_libraries(integration_dns PRIVATE cvdk_core cvdk_test_support)
target_compile_definitions(integration_dns PRIVATE
    CVDK_NSD="${CVDK_NSD_PROGRAM}"
    CVDK_PYTHON="${CVDK_DNS_PYTHON}"
    CVDK_RESPONDER="${CVDK_DNS_TESTS}/faulty_responder.py")
# Each test runs in its own process with its own servers, so ctest -j may run them side by side.
gtest_discover_tests(integration_dns PROPERTIES LABELS integration TIMEOUT 30 DISCOVERY_TIMEOUT 60)
