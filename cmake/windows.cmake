# windows.cmake -- the 32-bit Windows build: the core over Windows' own DNS client, registry and
# CNG, and its tests under Wine. Included by the top CMakeLists.txt in place of the Linux part.
# Windows 7 is the oldest system the module calls into; the headers hide anything newer.
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX)

add_subdirectory(src/text)
add_subdirectory(src/platform)
add_subdirectory(src/dns)
add_subdirectory(src/dkim)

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
