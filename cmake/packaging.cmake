# packaging.cmake -- what `cmake --install` and `make deb` put on a system: the module with its
# SONAME, the header, the host program, pkg-config and CMake package files, manual pages, examples.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Hosts load the module by its SONAME; the unversioned link is for linking against it only.
set_target_properties(cvdomainkeys PROPERTIES
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR})

# cvdk looks for the installed module relative to its own directory first, so that an installed
# tree still works when moved (or installed with --prefix into a staging folder), then in the
# absolute library directory it was configured for.
file(RELATIVE_PATH cvdk_libdir_from_bindir ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
target_compile_definitions(cvdk PRIVATE
    CVDK_LIBDIR_FROM_BINDIR="${cvdk_libdir_from_bindir}"
    CVDK_INSTALL_LIBDIR="${CMAKE_INSTALL_FULL_LIBDIR}")

set(cvdk_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/cvdomainkeys)
install(TARGETS cvdomainkeys EXPORT cvdomainkeysTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS cvdk RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/cvdomainkeys.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# CMake package: find_package(cvdomainkeys) gives cvdomainkeys::cvdomainkeys.
install(EXPORT cvdomainkeysTargets NAMESPACE cvdomainkeys:: DESTINATION ${cvdk_cmake_dir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/cvdomainkeysConfig.cmake.in
    ${PROJECT_BINARY_DIR}/cvdomainkeysConfig.cmake INSTALL_DESTINATION ${cvdk_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cvdomainkeysConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/cvdomainkeysConfig.cmake
    ${PROJECT_BINARY_DIR}/cvdomainkeysConfigVersion.cmake DESTINATION ${cvdk_cmake_dir})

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
        \"${PROJECT_BINARY_DIR}/packaging/installed/cvdomainkeys.pc\" @ONLY)")
install(FILES ${PROJECT_BINARY_DIR}/packaging/installed/cvdomainkeys.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The example message, zone and key notes; the example private key stays in the source tree, so
# that no installed system carries a key whose private half is public.
set(cvdk_examples_dir ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES ${PROJECT_SOURCE_DIR}/examples/message.eml ${PROJECT_SOURCE_DIR}/examples/example.zone
    DESTINATION ${cvdk_examples_dir})
install(FILES ${PROJECT_SOURCE_DIR}/examples/keys/README.md DESTINATION ${cvdk_examples_dir}/keys)
foreach(example cvdk-milter.conf cvdk-milter.service)
    if(EXISTS ${PROJECT_SOURCE_DIR}/examples/${example})
        install(FILES ${PROJECT_SOURCE_DIR}/examples/${example} DESTINATION ${cvdk_examples_dir})
    endif()
endforeach()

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
install(FILES ${PROJECT_BINARY_DIR}/packaging/copyright ${PROJECT_BINARY_DIR}/packaging/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/lintian-overrides
    DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME cvdomainkeys)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME cvdomainkeys)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${CVDK_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "DKIM signing and verification module for mail servers")
set(CPACK_PACKAGE_DESCRIPTION [=[CVDomainKeys puts DKIM-Signature fields (RFC 6376) on outgoing messages and
verifies them on incoming ones. It signs with rsa-sha256 or rsa-sha1 under
simple or relaxed canonicalization, reads private keys from PEM files and
public keys and signing policies from DNS TXT records.
.
This package holds the module libcvdomainkeys.so.1 that mail servers load,
its C header, pkg-config and CMake files, the command-line host cvdk for
signing, verifying and making keys, and the manual pages.]=])
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# dpkg runs ldconfig once after all packages of a run are in place; the symbols file lists the
# five entry points, the whole of the module's interface.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/triggers ${CMAKE_CURRENT_LIST_DIR}/symbols)
include(CPack)
