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
# The settings and tables of a site coming from another milter, as it writes them.
add_test(NAME integration_milter_postfix_migration
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/milter/postfix_migration_e2e.py
        $<TARGET_FILE:cvdk-milter> ${CVDK_TEST_DATA}/keys ${CVDK_OPENDKIM_VERIFY})
# cvdk-milter followed by OpenDMARC (Debian: opendmarc), which must judge by the milter's
# results alone: aligned, third-party, forged and broken signatures under p=reject. OpenDMARC
# asks the system resolver, so the test runs in a network and mount namespace of its own, NSD on
# port 53 and a resolv.conf bound over /etc/resolv.conf there only.
add_test(NAME integration_milter_postfix_dmarc
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/milter/postfix_dmarc_e2e.py
        $<TARGET_FILE:cvdk-milter> ${CVDK_TEST_DATA}/keys)
# ARC: sealed by the author's server and by a list after it changed the mail, judged by a
# receiver (a second Postfix instance, with its own queue and master) with and without the list
# as a trusted sealer, broken after the last seal and sealed again; dkimpy's arc_verify judges
# each sealed message too.
add_test(NAME integration_milter_postfix_arc
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/milter/postfix_arc_e2e.py
        $<TARGET_FILE:cvdk-milter> ${CVDK_TEST_DATA}/keys)
set_tests_properties(integration_milter_postfix integration_milter_postfix_signing
    integration_milter_postfix_migration integration_milter_postfix_dmarc
    integration_milter_postfix_arc PROPERTIES
    LABELS "integration;milter"
    TIMEOUT 90
    SKIP_RETURN_CODE 77
    ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")

# The command line; and the milter protocol spoken directly, for what Postfix here cannot show
# (SMTP AUTH, IPv6 clients, an MTA without leading spaces, the refusing actions).
add_test(NAME integration_milter_cli
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/milter/cli_test.py
        $<TARGET_FILE:cvdk-milter> ${PROJECT_VERSION} ${CVDK_TEST_DATA}/keys)
# OpenDMARC reading the milter's Authentication-Results field, in a network namespace of its own
# (its resolver is the system's); skipped (77) without root, unshare, NSD or OpenDMARC.
add_test(NAME integration_milter_opendmarc
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/milter/opendmarc_reads_results.py
        $<TARGET_FILE:cvdk-milter> ${CVDK_TEST_DATA}/keys)
set_tests_properties(integration_milter_opendmarc PROPERTIES
    LABELS "integration;milter"
    TIMEOUT 120
    SKIP_RETURN_CODE 77
    ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")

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

# Floods of sessions, a silent name server, mail over max-size and past max-held-bytes, a reload
# short of memory: verification is never switched off, and the milter lives on. Behind Postfix
# (skipped where it cannot run), and in the milter protocol spoken directly.
add_test(NAME integration_milter_postfix_floods
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/milter/postfix_floods_e2e.py
        $<TARGET_FILE:cvdk-milter> ${CVDK_TEST_DATA}/keys)
set_tests_properties(integration_milter_postfix_floods PROPERTIES
    LABELS "integration;milter"
    TIMEOUT 90
    SKIP_RETURN_CODE 77
    ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")
add_test(NAME integration_milter_floods
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/milter/floods_test.py
        $<TARGET_FILE:cvdk-milter> ${CVDK_TEST_DATA}/keys)
set_tests_properties(integration_milter_floods PROPERTIES
    LABELS "integration;milter"
    TIMEOUT 120
    ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")
