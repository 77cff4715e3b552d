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

# The module: the core archive linked whole, exporting exactly the five entry points of
# exports.def under their plain names (--kill-at drops the @16 of __stdcall names, and the
# fix-up that ties a plain name in the .def to its decorated symbol is meant, not a slip).
add_library(cvdomainkeys SHARED src/provider/module.cpp src/provider/exports.def)
target_link_libraries(cvdomainkeys PRIVATE $<LINK_LIBRARY:WHOLE_ARCHIVE,cvdk_core>)
target_link_options(cvdomainkeys PRIVATE -Wl,--kill-at -Wl,--enable-stdcall-fixup)
set_target_properties(cvdomainkeys PROPERTIES
    OUTPUT_NAME CVDomainKeys
    PREFIX ""
    RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}
    ARCHIVE_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})

# The host program, cvdk.exe, beside the module.
add_subdirectory(tools)

# Every Windows program of the build runs under Wine through this wrapper, with a prefix of the
# build's own (never the user's ~/.wine).
set(CVDK_WINE_PREFIX ${PROJECT_BINARY_DIR}/wine-prefix)
configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.in ${PROJECT_BINARY_DIR}/wine-run
    @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_BINARY_DIR}/wine-run)

if(CVDK_TESTS)
    enable_testing()
    add_subdirectory(tests/windows)
endif()
