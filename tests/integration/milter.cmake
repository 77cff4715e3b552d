# milter.cmake -- cvdk-milter: its parts as unit tests, and the whole behind a real Postfix.
if(NOT TARGET cvdk-milter)
    return()
endif()

set(CVDK_MILTER_UNIT_TESTS ${PROJECT_SOURCE_DIR}/tests/unit/milter)
add_executable(milter_unit_tests
    ${CVDK_MILTER_UNIT_TESTS}/milter_config_test.cpp
    ${CVDK_MILTER_UNIT_TESTS}/signing_table_test.cpp
    ${CVDK_MILTER_UNIT_TESTS}/key_files_test.cpp
    ${CVDK_MILTER_UNIT_TESTS}/message_text_test.cpp
    ${CVDK_MILTER_UNIT_TESTS}/sender_address_test.cpp
    ${CVDK_MILTER_UNIT_TESTS}/auth_results_test.cpp
    ${CVDK_MILTER_UNIT_TESTS}/assessment_test.cpp)
target_link_libraries(milter_unit_tests PRIVATE cvdk_milter_parts GTest::gtest_main)
target_compile_definitions(milter_unit_tests PRIVATE CVDK_TEST_DATA="${CVDK_TEST_DATA}")
# Named milter.* so that ctest -R milter selects them with the end-to-end test.
gtest_discover_tests(milter_unit_tests TEST_PREFIX milter.
    PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60)

# What connections share across threads: the configuration snapshot and the verification slots.
# Labelled concurrency, so that they also run under ThreadSanitizer; the thread-sanitizer run
# builds only concurrency_tests, which therefore brings these and the milter along.
add_executable(milter_concurrency_tests
    ${CVDK_MILTER_UNIT_TESTS}/config_store_test.cpp
    ${CVDK_MILTER_UNIT_TESTS}/lookup_slots_test.cpp)
target_link_libraries(milter_concurrency_tests PRIVATE cvdk_milter_parts GTest::gtest_main)
gtest_discover_tests(milter_concurrency_tests TEST_PREFIX milter.
    PROPERTIES LABELS concurrency DISCOVERY_TIMEOUT 60)
if(TARGET concurrency_tests)
    add_dependencies(concurrency_tests milter_concurrency_tests cvdk-milter)
endif()

# libopendkim as a second, independent verifier of what the milter signs (Debian:
# libopendkim-dev); without it the Postfix tests say that they skip that check.
find_package(PkgConfig REQUIRED)
pkg_check_modules(CVDK_OPENDKIM IMPORTED_TARGET opendkim)
set(CVDK_OPENDKIM_VERIFY -)
if(CVDK_OPENDKIM_FOUND)
    add_executable(opendkim_verify ${CMAKE_CURRENT_SOURCE_DIR}/milter/opendkim_verify.cpp)
    target_link_libraries(opendkim_verify PRIVATE PkgConfig::CVDK_OPENDKIM)
    set(CVDK_OPENDKIM_VERIFY $<TARGET_FILE:opendkim_verify>)
endif()

# Each starts NSD, cvdk-milter and Postfix on loopback under a temporary folder, and skips itself
# (77) where Postfix cannot run (not root, not installed): verification and its attacks; signing
# tables, keys of both kinds, reload and the unix socket.
add_test(NAME integration_milter_postfix
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/milter/postfix_e2e.py
        $<TARGET_FILE:cvdk-milter> ${CVDK_TEST_DATA}/keys ${CVDK_OPENDKIM_VERIFY})
add_test(NAME integration_milter_postfix_signing
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/milter/postfix_signing_e2e.py
        $<TARGET_FILE:cvdk-milter> ${CVDK_TEST_DATA}/keys ${CVDK_OPENDKIM_VERIFY})
set_tests_properties(integration_milter_postfix integration_milter_postfix_signing PROPERTIES
    LABELS "integration;milter"
    TIMEOUT 90
    SKIP_RETURN_CODE 77
    ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")

# The command line; and the milter protocol spoken directly, for what Postfix here cannot show
# (SMTP AUTH, IPv6 clients, an MTA without leading spaces, the refusing actions).
add_test(NAME integration_milter_cli
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/milter/cli_test.py
        $<TARGET_FILE:cvdk-milter> ${PROJECT_VERSION} ${CVDK_TEST_DATA}/keys)
add_test(NAME integration_milter_protocol
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/milter/protocol_test.py
        $<TARGET_FILE:cvdk-milter> ${CVDK_TEST_DATA}/keys)
set_tests_properties(integration_milter_cli integration_milter_protocol PROPERTIES
    LABELS "integration;milter"
    TIMEOUT 60
    ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")

# SIGTERM while connections sign and verify. Labelled concurrency, so that the
# thread-sanitizer run gives it a milter built with ThreadSanitizer.
add_test(NAME integration_milter_stop_under_load
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/milter/stop_under_load_test.py
        $<TARGET_FILE:cvdk-milter> ${CVDK_TEST_DATA}/keys)
set_tests_properties(integration_milter_stop_under_load PROPERTIES
    LABELS "integration;milter;concurrency"
    TIMEOUT 60
    ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")
