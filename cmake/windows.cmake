# windows.cmake -- the 32-bit Windows build: the core over Windows' own DNS client, registry and
# CNG, and its tests under Wine. Included by the top CMakeLists.txt in place of the Linux part.
# Windows 7 is the oldest system the module calls into; the headers hide anything newer.
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX)
# What is shipped carries no symbol tables (the static runtime libraries bring debug sections).
add_link_options($<$<CONFIG:Release>:-s>)

add_subdirectory(src/text)
add_subdirectory(src/platform)
add_subdirectory(src/dns)
add_subdirectory(src/dkim)
add_subdirectory(src/provider)

# __stdcall instead of the C convention, for hosts that call the entry points that way; the
# exported names stay plain. A host of such a build defines CVDK_STDCALL too (cvdomainkeys.h).
option(CVDK_STDCALL "Build the Windows module's entry points with __stdcall" OFF)
if(CVDK_STDCALL)
    add_compile_definitions(CVDK_STDCALL)
endif()

# The module's version resource names the product version and the convention built for, so that
# an administrator (Properties, Details) or a host (GetFileVersionInfo) can tell the builds apart.
enable_language(RC)
if(CVDK_STDCALL)
    set(CVDK_CALLING_CONVENTION __stdcall)
    set(CVDK_CALLING_CONVENTION_NOTE ", with CVDK_STDCALL defined")
else()
    set(CVDK_CALLING_CONVENTION __cdecl)
    set(CVDK_CALLING_CONVENTION_NOTE "")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/cvdomainkeys.rc.in ${PROJECT_BINARY_DIR}/cvdomainkeys.rc
    @ONLY)

# The module: the core archive linked whole, exporting exactly the five entry points of
# exports.def under their plain names (--kill-at drops the @16 of __stdcall names, and the
# fix-up that ties a plain name in the .def to its decorated symbol is meant, not a slip).
add_library(cvdomainkeys SHARED src/provider/module.cpp src/provider/exports.def
    ${PROJECT_BINARY_DIR}/cvdomainkeys.rc)
target_link_libraries(cvdomainkeys PRIVATE $<LINK_LIBRARY:WHOLE_ARCHIVE,cvdk_core>)
target_link_options(cvdomainkeys PRIVATE -Wl,--kill-at -Wl,--enable-stdcall-fixup)
set_target_properties(cvdomainkeys PROPERTIES
    OUTPUT_NAME CVDomainKeys
    PREFIX ""
    RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}
    ARCHIVE_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})

# The host program, cvdk.exe, beside the module.
add_subdirectory(tools)

# The engines' cost per message under Wine, beside the Linux build's from the same source
# (scripts/bench-milter --windows). The default build only: it links through the import library,
# whose plain names a __stdcall caller's decorated ones (DKIM_Sign@16) do not match.
if(NOT CVDK_STDCALL)
    add_executable(engine_cost bench/milter/engine_cost.cpp)
    target_include_directories(engine_cost PRIVATE bench include)
    target_link_libraries(engine_cost PRIVATE cvdomainkeys)
    # Beside the module, where Windows looks for the DLLs a program imports.
    set_target_properties(engine_cost PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
endif()

# Every Windows program of the build runs under Wine through this wrapper, with a prefix of the
# build's own (never the user's ~/.wine); a second build may share the first one's prefix, and
# with it the Wine server that keeps running for it.
set(CVDK_WINE_PREFIX ${PROJECT_BINARY_DIR}/wine-prefix CACHE PATH
    "The Wine prefix that the Windows tests run in")
configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.in ${PROJECT_BINARY_DIR}/wine-run
    @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_BINARY_DIR}/wine-run)

# The package for Windows administrators (make windows-zip): the module, cvdk.exe, the header,
# the manual of the C interface, the registry example and a README, in CR LF text so that
# Notepad shows it as written, zipped below one folder of the package's name.
set(CVDK_PACKAGE_NAME CVDomainKeys-${PROJECT_VERSION}-win32)
set(cvdk_package_folder ${PROJECT_BINARY_DIR}/package/${CVDK_PACKAGE_NAME})
configure_file(${CMAKE_CURRENT_LIST_DIR}/windows-README.txt.in ${cvdk_package_folder}/README.txt
    @ONLY NEWLINE_STYLE CRLF)
configure_file(${CMAKE_CURRENT_LIST_DIR}/windows-DNS-Lookup-Flags.reg
    ${cvdk_package_folder}/DNS-Lookup-Flags.reg @ONLY NEWLINE_STYLE CRLF)
configure_file(${PROJECT_SOURCE_DIR}/include/cvdomainkeys.h ${cvdk_package_folder}/cvdomainkeys.h
    COPYONLY)
# cvdomainkeys(3), which the header points to, as plain text: scdoc makes roff of it as for the
# Linux pages (man/), mandoc lays that out in ASCII, and awk takes out the backspace overstrikes
# of its bold and underlined words, so that Notepad shows only the words, and ends lines CR LF.
find_program(CVDK_SCDOC scdoc)
find_program(CVDK_MANDOC mandoc)
find_program(CVDK_AWK NAMES awk mawk gawk)
if(NOT CVDK_SCDOC OR NOT CVDK_MANDOC OR NOT CVDK_AWK)
    message(STATUS "scdoc, mandoc or awk not found: the Windows zip cannot be made")
endif()
set(cvdk_manual_source ${PROJECT_SOURCE_DIR}/man/cvdomainkeys.3.scd)
set(cvdk_manual_text ${cvdk_package_folder}/cvdomainkeys.3.txt)
# Arguments: scdoc, source, awk, tidy-roff.awk, mandoc, text, and the awk program that drops
# each backspace with the byte before it and ends each line with a CR.
string(CONCAT cvdk_render_text [=["$0" < "$1" > "$5.scdoc" && "$2" -f "$3" "$5.scdoc" | ]=]
    [=["$4" -T ascii -O width=78 | "$2" "$6" > "$5" && rm -f "$5.scdoc"]=])
string(CONCAT cvdk_plain_lines [=[BEGIN { bs = sprintf("%c", 8); cr = sprintf("%c", 13) } ]=]
    [=[{ gsub("." bs, ""); print $0 cr }]=])
add_custom_command(OUTPUT ${cvdk_manual_text}
    COMMAND sh -c "${cvdk_render_text}" ${CVDK_SCDOC} ${cvdk_manual_source} ${CVDK_AWK}
            ${PROJECT_SOURCE_DIR}/man/tidy-roff.awk ${CVDK_MANDOC} ${cvdk_manual_text}
            "${cvdk_plain_lines}"
    DEPENDS ${cvdk_manual_source} ${PROJECT_SOURCE_DIR}/man/tidy-roff.awk
    COMMENT "Manual page cvdomainkeys.3.txt"
    VERBATIM)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/${CVDK_PACKAGE_NAME}.zip
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:cvdomainkeys> $<TARGET_FILE:cvdk>
            ${cvdk_package_folder}
    COMMAND ${CMAKE_COMMAND} -E rm -f ${PROJECT_BINARY_DIR}/${CVDK_PACKAGE_NAME}.zip
    COMMAND ${CMAKE_COMMAND} -E tar cf ${PROJECT_BINARY_DIR}/${CVDK_PACKAGE_NAME}.zip --format=zip
            ${CVDK_PACKAGE_NAME}/CVDomainKeys.dll ${CVDK_PACKAGE_NAME}/cvdk.exe
            ${CVDK_PACKAGE_NAME}/cvdomainkeys.h ${CVDK_PACKAGE_NAME}/cvdomainkeys.3.txt
            ${CVDK_PACKAGE_NAME}/DNS-Lookup-Flags.reg ${CVDK_PACKAGE_NAME}/README.txt
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/package
    DEPENDS cvdomainkeys cvdk ${cvdk_package_folder}/README.txt
            ${cvdk_package_folder}/DNS-Lookup-Flags.reg ${cvdk_package_folder}/cvdomainkeys.h
            ${cvdk_manual_text}
    VERBATIM)
add_custom_target(windows_zip DEPENDS ${PROJECT_BINARY_DIR}/${CVDK_PACKAGE_NAME}.zip)

if(CVDK_TESTS)
    enable_testing()
    add_subdirectory(tests/windows)
endif()
