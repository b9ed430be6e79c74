# Small helpers so that each folder's CMakeLists.txt lists only its sources and dependencies.

set(VEK_WARNINGS -Wall -Wextra)

# vek_add_library(<name> SOURCES ... [DEPS ...])
function(vek_add_library name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_compile_options(${name} PRIVATE ${VEK_WARNINGS})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# vek_add_test(<name> SOURCES ... [DEPS ...] [LABELS ...])
# One GoogleTest program, registered test by test with CTest.
function(vek_add_test name)
    cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_compile_options(${name} PRIVATE ${VEK_WARNINGS})
    target_link_libraries(${name} PRIVATE vek_testsupport ${ARG_DEPS} GTest::gmock)
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 300)
    endif()
    set(properties TIMEOUT ${ARG_TIMEOUT})
    # An empty LABELS value would swallow the next property name.
    if(ARG_LABELS)
        list(APPEND properties LABELS "${ARG_LABELS}")
    endif()
    if(VEK_TSAN)
        # Qt is not built for ThreadSanitizer; the file names the Qt-internal frames it cannot see through.
        list(APPEND properties ENVIRONMENT "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/tsan.supp")
    endif()
    gtest_discover_tests(${name}
        DISCOVERY_TIMEOUT 60
        PROPERTIES ${properties})
endfunction()

# vek_add_update_certificate(<name> <pem file>)
# A library that builds the PEM file in as the resource ":/update/certificate.pem", the certificate whose
# key signs update package descriptors. Whatever links it (also through other libraries) has the resource.
function(vek_add_update_certificate name pem)
    add_library(${name} STATIC)
    set_source_files_properties(${pem} PROPERTIES QT_RESOURCE_ALIAS certificate.pem)
    qt_add_resources(${name} "${name}" PREFIX "/update" FILES ${pem})
endfunction()

# vek_add_test_update_certificate(<name> <key variable>)
# For tests: a key pair made at build time whose certificate the library <name> builds in as
# ":/update/certificate.pem"; the key's path, for signing descriptors, is set in <key variable>.
function(vek_add_test_update_certificate name keyvar)
    set(key ${CMAKE_CURRENT_BINARY_DIR}/${name}-key.pem)
    set(certificate ${CMAKE_CURRENT_BINARY_DIR}/${name}.pem)
    add_custom_command(OUTPUT ${certificate} ${key}
        COMMAND /usr/bin/openssl req -x509 -newkey rsa:2048 -nodes -keyout ${key} -out ${certificate} -days 36500
            -subj "/O=Vek Test/CN=Update package publisher"
        COMMENT "Making the test certificate of update descriptors"
        VERBATIM)
    vek_add_update_certificate(${name} ${certificate})
    set(${keyvar} ${key} PARENT_SCOPE)
endfunction()
