# packaging.cmake -- what `cmake --install` and `make deb` put on a system: the module with its
# SONAME, the header, the host program, pkg-config and CMake package files, manual pages, examples.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The Debian packages' control files, and the milter's service files that go with them.
set(cvdk_control ${CMAKE_CURRENT_LIST_DIR}/deb)

# Hosts load the module by its SONAME; the unversioned link is for linking against it only.
set_target_properties(cvdomainkeys PROPERTIES
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR})

# cvdk looks for the installed module relative to its own directory first, so that an installed
# tree still works when moved (or installed with --prefix into a staging folder), then in the
# absolute library directory it was configured for (module_loader_posix.cpp, on the module side).
file(RELATIVE_PATH cvdk_libdir_from_bindir ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
target_compile_definitions(cvdk_module_side PRIVATE
    CVDK_LIBDIR_FROM_BINDIR="${cvdk_libdir_from_bindir}"
    CVDK_INSTALL_LIBDIR="${CMAKE_INSTALL_FULL_LIBDIR}")

# Every file belongs to one of the Debian packages (components): "library" libcvdomainkeys1,
# the module under its SONAME; "development" libcvdomainkeys-dev, what building against it takes;
# "host" cvdk; "milter" cvdk-milter, the service. A plain cmake --install puts all of them in.
set(cvdk_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/cvdomainkeys)
install(TARGETS cvdomainkeys EXPORT cvdomainkeysTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library NAMELINK_COMPONENT development
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS cvdk RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT host)
install(FILES ${PROJECT_SOURCE_DIR}/include/cvdomainkeys.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
    COMPONENT development)

# CMake package: find_package(cvdomainkeys) gives cvdomainkeys::cvdomainkeys.
install(EXPORT cvdomainkeysTargets NAMESPACE cvdomainkeys:: DESTINATION ${cvdk_cmake_dir}
    COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/cvdomainkeysConfig.cmake.in
    ${PROJECT_BINARY_DIR}/cvdomainkeysConfig.cmake INSTALL_DESTINATION ${cvdk_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cvdomainkeysConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/cvdomainkeysConfig.cmake
    ${PROJECT_BINARY_DIR}/cvdomainkeysConfigVersion.cmake DESTINATION ${cvdk_cmake_dir}
    COMPONENT development)

# pkg-config file. The prefix is only known at install time (--prefix, or the package's /usr), so
# the last step of filling it in runs then; the rest is filled in now.
set(CVDK_PC_PREFIX "@CVDK_PC_PREFIX@")
foreach(kind LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE ${CMAKE_INSTALL_${kind}})
        set(CVDK_PC_${kind} ${CMAKE_INSTALL_${kind}})
    else()
        set(CVDK_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
    endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/cvdomainkeys.pc.in
    ${PROJECT_BINARY_DIR}/packaging/cvdomainkeys.pc.in @ONLY)
install(CODE "
    set(CVDK_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    configure_file(\"${PROJECT_BINARY_DIR}/packaging/cvdomainkeys.pc.in\"
        \"${PROJECT_BINARY_DIR}/packaging/installed/cvdomainkeys.pc\" @ONLY)"
    COMPONENT development)
install(FILES ${PROJECT_BINARY_DIR}/packaging/installed/cvdomainkeys.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

# The package names, each with its documentation folder (share/doc/PACKAGE).
set(CVDK_PACKAGE_OF_library libcvdomainkeys1)
set(CVDK_PACKAGE_OF_development libcvdomainkeys-dev)
set(CVDK_PACKAGE_OF_host cvdk)
set(CVDK_PACKAGE_OF_milter cvdk-milter)
set(cvdk_components library development host)
if(TARGET cvdk-milter)
    list(APPEND cvdk_components milter)
endif()

# The example message, zone and key notes go with cvdk; the example private key stays in the
# source tree, so that no installed system carries a key whose private half is public.
set(cvdk_examples_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/cvdk/examples)
install(FILES ${PROJECT_SOURCE_DIR}/examples/message.eml ${PROJECT_SOURCE_DIR}/examples/example.zone
    DESTINATION ${cvdk_examples_dir} COMPONENT host)
install(FILES ${PROJECT_SOURCE_DIR}/examples/keys/README.md DESTINATION ${cvdk_examples_dir}/keys
    COMPONENT host)

# The milter as a service: its configuration file (a conffile in the package), a systemd unit
# and an init script that run it, and the environment file both read. The package's build
# (scripts/deb) sets the folders to /etc and /lib/systemd/system; any other install keeps them
# below its prefix.
set(CVDK_SYSTEMD_UNIT_DIR lib/systemd/system CACHE STRING
    "Where the systemd unit of cvdk-milter is installed (relative: below the prefix)")
if(TARGET cvdk-milter)
    install(FILES ${PROJECT_SOURCE_DIR}/examples/cvdk-milter.conf
        DESTINATION ${CMAKE_INSTALL_SYSCONFDIR} COMPONENT milter)
    # The unit and the init script name the package's paths; an install elsewhere gets its own.
    foreach(service_file ${PROJECT_SOURCE_DIR}/examples/cvdk-milter.service
            ${cvdk_control}/cvdk-milter/cvdk-milter.init)
        get_filename_component(service_name ${service_file} NAME)
        file(READ ${service_file} cvdk_service)
        string(REPLACE "/usr/sbin/cvdk-milter" "${CMAKE_INSTALL_FULL_SBINDIR}/cvdk-milter"
            cvdk_service "${cvdk_service}")
        foreach(etc_file cvdk-milter.conf default/cvdk-milter init.d/cvdk-milter)
            string(REPLACE "/etc/${etc_file}" "${CMAKE_INSTALL_FULL_SYSCONFDIR}/${etc_file}"
                cvdk_service "${cvdk_service}")
        endforeach()
        file(WRITE ${PROJECT_BINARY_DIR}/packaging/${service_name} "${cvdk_service}")
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${service_file})
    endforeach()
    install(FILES ${PROJECT_BINARY_DIR}/packaging/cvdk-milter.service
        DESTINATION ${CVDK_SYSTEMD_UNIT_DIR} COMPONENT milter)
    install(PROGRAMS ${PROJECT_BINARY_DIR}/packaging/cvdk-milter.init
        DESTINATION ${CMAKE_INSTALL_SYSCONFDIR}/init.d RENAME cvdk-milter COMPONENT milter)
    install(FILES ${cvdk_control}/cvdk-milter/default
        DESTINATION ${CMAKE_INSTALL_SYSCONFDIR}/default RENAME cvdk-milter COMPONENT milter)
endif()

add_subdirectory(${PROJECT_SOURCE_DIR}/man ${PROJECT_BINARY_DIR}/man)

# The Debian package (scripts/deb). Run-time dependencies come from dpkg-shlibdeps.
set(CVDK_PACKAGE_MAINTAINER "CVDomainKeys maintainers <maintainers@cvdomainkeys.invalid>"
    CACHE STRING "Maintainer field of the Debian package")
set(CVDK_PACKAGE_DATE "Tue, 22 Dec 2026 12:00:00 +0000"
    CACHE STRING "Date of the package's changelog entry (RFC 5322 form)")
set(CVDK_PACKAGE_COPYRIGHT "CVDomainKeys maintainers"
    CACHE STRING "Copyright holder named in the package's copyright file")
set(CVDK_PACKAGE_LICENSE "other" CACHE STRING "License name in the package's copyright file")
set(CVDK_PACKAGE_LICENSE_FILE ${PROJECT_SOURCE_DIR}/LICENSE
    CACHE FILEPATH "Full license text for the package's copyright file, when the tree has one")
if(EXISTS ${CVDK_PACKAGE_LICENSE_FILE})
    file(READ ${CVDK_PACKAGE_LICENSE_FILE} cvdk_license_text)
else()
    set(cvdk_license_text
        "No license text was given with this build; ask the upstream contact before\nredistributing it.")
endif()
# A copyright file continues a field with lines that start with a space; an empty line is " .".
string(REGEX REPLACE "\n$" "" cvdk_license_text "${cvdk_license_text}")
# Twice, as each pass leaves every second of several empty lines in a row.
string(REPLACE "\n\n" "\n.\n" cvdk_license_text "${cvdk_license_text}")
string(REPLACE "\n\n" "\n.\n" cvdk_license_text "${cvdk_license_text}")
string(REPLACE "\n" "\n " CVDK_PACKAGE_LICENSE_TEXT " ${cvdk_license_text}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/copyright.in ${PROJECT_BINARY_DIR}/packaging/copyright @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${PROJECT_BINARY_DIR}/packaging/changelog @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/packaging/changelog.gz
    COMMAND sh -c "gzip -9nc \"$0\" > \"$1\"" ${PROJECT_BINARY_DIR}/packaging/changelog
            ${PROJECT_BINARY_DIR}/packaging/changelog.gz
    DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog
    VERBATIM)
add_custom_target(cvdk_package_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
foreach(component IN LISTS cvdk_components)
    install(FILES ${PROJECT_BINARY_DIR}/packaging/copyright
        ${PROJECT_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CVDK_PACKAGE_OF_${component}}
        COMPONENT ${component})
endforeach()

# The packages (scripts/deb): one per component, run-time dependencies from dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${cvdk_components})
set(CPACK_PACKAGE_NAME cvdomainkeys)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${CVDK_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE cvdomainkeys)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(cvdk_exact "(= ${PROJECT_VERSION})")
set(cvdk_about "
CVDomainKeys puts DKIM-Signature fields (RFC 6376) on outgoing messages
and verifies them on incoming ones, with keys from PEM files and key
records and signing policies from DNS TXT records.")

set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME ${CVDK_PACKAGE_OF_library})
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBRARY_DESCRIPTION "DKIM signing and verification module for mail servers${cvdk_about}
.
This package holds the module libcvdomainkeys.so.1 that mail servers load:
the entry points CV_Initialize, CV_Execute and CV_CleanUp, and the engines
DKIM_Sign and DKIM_Verify (rsa-sha256 and rsa-sha1, simple and relaxed
canonicalization).")
# The symbols file lists the five entry points, the whole of the module's interface; dpkg runs
# ldconfig through the trigger once after all packages of a run are in place (scripts/deb takes
# out the postinst and postrm that the packer writes to call it once more).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(cvdk_control ${CMAKE_CURRENT_LIST_DIR}/deb)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA
    ${cvdk_control}/libcvdomainkeys1/triggers ${cvdk_control}/libcvdomainkeys1/symbols)

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${CVDK_PACKAGE_OF_development})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${CVDK_PACKAGE_OF_library} ${cvdk_exact}")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "DKIM module for mail servers - development files${cvdk_about}
.
This package holds what building a host against the module takes: the C
header cvdomainkeys.h, the link libcvdomainkeys.so, the pkg-config file
cvdomainkeys.pc, the CMake package (find_package(cvdomainkeys)) and the
manual page cvdomainkeys(3).")

set(CPACK_DEBIAN_HOST_PACKAGE_NAME ${CVDK_PACKAGE_OF_host})
set(CPACK_DEBIAN_HOST_PACKAGE_SECTION mail)
# cvdk loads the module with dlopen, which dpkg-shlibdeps cannot see.
set(CPACK_DEBIAN_HOST_PACKAGE_DEPENDS "${CVDK_PACKAGE_OF_library} ${cvdk_exact}")
set(CPACK_DEBIAN_HOST_DESCRIPTION "command-line host of the CVDomainKeys DKIM module${cvdk_about}
.
This package holds cvdk, which drives the module the way a mail server
does: it signs and verifies message files (or standard input), passes raw
requests, makes RSA and Ed25519 keys with the records to publish, and
checks a published record against its key (cvdk testkey).")

set(CPACK_DEBIAN_MILTER_PACKAGE_NAME ${CVDK_PACKAGE_OF_milter})
set(CPACK_DEBIAN_MILTER_PACKAGE_SECTION mail)
# adduser for the system user that postinst makes.
set(CPACK_DEBIAN_MILTER_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_MILTER_PACKAGE_SUGGESTS "postfix, cvdk")
set(CPACK_DEBIAN_MILTER_DESCRIPTION "DKIM signing and verifying milter for Postfix${cvdk_about}
.
This package holds cvdk-milter, a mail filter (milter) service for Postfix
and Sendmail: it signs internal mail as its key and signing tables say (RSA
and Ed25519, several keys per message), checks every DKIM signature of the
other mail and records the results in Authentication-Results. It runs as the
system user cvdk-milter under systemd or its init script, listening on a unix
socket in /var/spool/postfix/cvdk-milter, where Postfix's chrooted smtpd
reaches it as unix:cvdk-milter/milter.sock and nobody but the postfix group
may connect, and reloads its configuration /etc/cvdk-milter.conf on SIGHUP.")
set(CPACK_DEBIAN_MILTER_PACKAGE_CONTROL_EXTRA
    ${cvdk_control}/cvdk-milter/conffiles ${cvdk_control}/cvdk-milter/triggers
    ${cvdk_control}/cvdk-milter/postinst ${cvdk_control}/cvdk-milter/prerm
    ${cvdk_control}/cvdk-milter/postrm)
include(CPack)
