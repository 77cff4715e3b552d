# cvdk.cmake -- the host program cvdk against the built module: command line, keygen, sign, verify.
# One ctest entry per pytest file; the paths of the program and the module come in the environment.
foreach(part cli keygen sign_verify filters_and_reasons results testkey)
    add_test(NAME integration_cvdk_${part}
        COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider
            ${CMAKE_CURRENT_SOURCE_DIR}/cvdk/test_${part}.py)
    set_tests_properties(integration_cvdk_${part} PROPERTIES
        LABELS integration
        TIMEOUT 300
        ENVIRONMENT "CVDK_BIN=$<TARGET_FILE:cvdk>;CVDK_MODULE=$<TARGET_FILE:cvdomainkeys>;PYTHONDONTWRITEBYTECODE=1")
endforeach()
