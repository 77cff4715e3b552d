# cvdk.cmake -- the host program cvdk against the built module: command line, keygen, sign, verify,
# and the ARC commands of the engine built into cvdk.
# One ctest entry per pytest file; the paths of the program and the modules come in the
# environment: the built one, and one of another make that judges every message neutral.
add_library(cvdk_other_module MODULE ${CMAKE_CURRENT_SOURCE_DIR}/cvdk/other_module.c)
target_include_directories(cvdk_other_module PRIVATE ${PROJECT_SOURCE_DIR}/include)
foreach(part cli keygen sign_verify filters_and_reasons results testkey arc)
    add_test(NAME integration_cvdk_${part}
        COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider
            ${CMAKE_CURRENT_SOURCE_DIR}/cvdk/test_${part}.py)
    set_tests_properties(integration_cvdk_${part} PROPERTIES
        LABELS integration
        TIMEOUT 300
        ENVIRONMENT "CVDK_BIN=$<TARGET_FILE:cvdk>;CVDK_MODULE=$<TARGET_FILE:cvdomainkeys>;CVDK_OTHER_MODULE=$<TARGET_FILE:cvdk_other_module>;PYTHONDONTWRITEBYTECODE=1")
endforeach()

# One engine per report: the objects of cvdk's commands that speak for the module (sign, verify,
# request) refer to nothing that the core, the results or cvdk's core side define, and they still
# define those commands (tools/cvdk/CMakeLists.txt draws the line).
file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/cvdk_module_side.objects
    CONTENT "$<JOIN:$<TARGET_OBJECTS:cvdk_module_side>,\n>\n")
file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/cvdk_core_side.objects
    CONTENT "$<TARGET_FILE:cvdk_core>\n$<TARGET_FILE:cvdk_results>\n$<JOIN:$<TARGET_OBJECTS:cvdk_core_side>,\n>\n")
add_test(NAME cvdk_one_engine
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/one_engine_check.sh ${CMAKE_NM}
            ${CMAKE_CURRENT_BINARY_DIR}/cvdk_module_side.objects
            ${CMAKE_CURRENT_BINARY_DIR}/cvdk_core_side.objects
            cvdk::RunSign cvdk::RunRequest cvdk::VerifyThroughModule)
set_tests_properties(cvdk_one_engine PROPERTIES LABELS integration TIMEOUT 60)
