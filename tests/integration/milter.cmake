# milter.cmake -- cvdk-milter as a whole: behind a real Postfix, on its command line, and spoken
# to directly in the milter protocol. Its parts are tests/unit/milter's.
if(NOT TARGET cvdk-milter)
    return()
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

# Each starts NSD, cvdk-milter and Postfix on loopback under a run folder that Postfix's daemons
# and the milter's run user can reach wherever the checkout lies (tests/support/run_folder.py),
# and skips itself (77) where Postfix cannot run (not root, not installed): verification and its
# attacks; signing tables, keys of both kinds, reload and the unix socket.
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
# The process: the start in the background, a second milter beside a running one, the stop.
add_test(NAME integration_milter_process
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/milter/process_test.py
        $<TARGET_FILE:cvdk-milter> ${CVDK_TEST_DATA}/keys)
set_tests_properties(integration_milter_cli integration_milter_protocol
    integration_milter_process PROPERTIES
    LABELS "integration;milter"
    TIMEOUT 60
    ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")

# SIGTERM while connections sign and verify. Labelled concurrency, so that the
# thread-sanitizer run gives it a milter built with ThreadSanitizer.
add_test(NAME integration_milter_stop_under_load
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/milter/stop_under_load_test.py
        $<TARGET_FILE:cvdk-milter> ${CVDK_TEST_DATA}/keys)
# A restart under load: how long no milter answers, and what each message met meanwhile.
add_test(NAME integration_milter_restart_window
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/milter/restart_window_test.py
        $<TARGET_FILE:cvdk-milter> ${CVDK_TEST_DATA}/keys)
set_tests_properties(integration_milter_stop_under_load integration_milter_restart_window
    PROPERTIES
    LABELS "integration;milter;concurrency"
    TIMEOUT 60
    ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")
