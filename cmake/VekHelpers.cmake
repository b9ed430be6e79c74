# Small helpers so that each folder's CMakeLists.txt lists only its sources and dependencies.

include(GNUInstallDirs)

set(VEK_WARNINGS -Wall -Wextra)

# Headers install under include/vek, so that a host keeps writing "common/log/logger.h" without the
# library's folder names reaching the top of its include path.
set(VEK_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/vek)
set(VEK_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/vek)

# vek_install_headers(BASE <dir> FILES ...): installs the headers among FILES at their path below BASE.
function(vek_install_headers)
    cmake_parse_arguments(ARG "" "BASE" "FILES" ${ARGN})
    foreach(file IN LISTS ARG_FILES)
        if(NOT file MATCHES "\\.h$")
            continue()
        endif()
        get_filename_component(path ${file} ABSOLUTE)
        file(RELATIVE_PATH relative ${ARG_BASE} ${path})
        get_filename_component(folder ${relative} DIRECTORY)
        install(FILES ${path} DESTINATION ${VEK_INSTALL_INCLUDEDIR}/${folder})
    endforeach()
endfunction()

# Installs every header of the current source folder once, whether a library lists it among its sources
# or not: a header-only helper that another library's headers include must reach a host as well.
function(vek_install_folder_headers)
    get_property(done DIRECTORY PROPERTY VEK_HEADERS_INSTALLED)
    if(done)
        return()
    endif()
    set_property(DIRECTORY PROPERTY VEK_HEADERS_INSTALLED TRUE)
    file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
    vek_install_headers(BASE ${PROJECT_SOURCE_DIR}/src FILES ${headers})
endfunction()

# vek_install_library(<target>): the library joins the exported set as vek::<name without "vek_">.
# Resource object files that qt_add_resources adds to it later are exported at the end of the
# configuration, by vek_install_export().
function(vek_install_library name)
    string(REGEX REPLACE "^vek_" "" exported ${name})
    set_target_properties(${name} PROPERTIES EXPORT_NAME ${exported})
    install(TARGETS ${name} EXPORT vekTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${VEK_INSTALL_INCLUDEDIR})
    set_property(GLOBAL APPEND PROPERTY VEK_INSTALLED_LIBRARIES ${name})
endfunction()

# vek_add_library(<name> SOURCES ... [DEPS ...])
# A library of src/ is installed with its headers; one elsewhere (the tests' fakes) is not.
function(vek_add_library name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/src>)
    target_compile_options(${name} PRIVATE ${VEK_WARNINGS})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    if(TARGET vek_pch)
        target_precompile_headers(${name} REUSE_FROM vek_pch)
    endif()
    file(RELATIVE_PATH below_src ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
    if(NOT below_src MATCHES "^\\.\\.")
        vek_install_library(${name})
        vek_install_folder_headers()
    endif()
endfunction()

# Exports every installed library, with the resource object libraries that qt_add_resources made for it
# (<library>_resources_<n>): a static library's embedded resources reach a program only as those
# objects, which its link line takes from the exported targets. Called once, after every library exists.
function(vek_install_export)
    get_property(libraries GLOBAL PROPERTY VEK_INSTALLED_LIBRARIES)
    foreach(library IN LISTS libraries)
        get_target_property(count ${library} _qt_generated_resource_target_count)
        if(NOT count)
            continue()
        endif()
        foreach(index RANGE 1 ${count})
            set(resources ${library}_resources_${index})
            string(REGEX REPLACE "^vek_" "" exported ${resources})
            set_target_properties(${resources} PROPERTIES EXPORT_NAME ${exported})
            install(TARGETS ${resources} EXPORT vekTargets
                OBJECTS DESTINATION ${CMAKE_INSTALL_LIBDIR}/vek/objects)
        endforeach()
    endforeach()
    install(EXPORT vekTargets NAMESPACE vek:: DESTINATION ${VEK_INSTALL_CMAKEDIR})
endfunction()

# A test program whose tests CTest registers one by one, with the given properties.
function(_vek_add_test_program program properties)
    add_executable(${program})
    if(VEK_TSAN)
        target_sources(${program} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/sanitizerclone.cpp)
    endif()
    set_target_properties(${program} PROPERTIES VEK_TEST_PROPERTIES "${properties}")
    gtest_discover_tests(${program}
        DISCOVERY_TIMEOUT 60
        PROPERTIES ${properties})
endfunction()

# The folder's test program for one set of CTest properties, created on first use: tests that share
# their properties share a program, so that a few programs link the static libraries instead of one
# per test. The name shows the folder, the labels and a time limit other than the default.
function(_vek_test_program out properties timeout labels)
    file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
    string(REPLACE "/" "_" program "tests_${folder}")
    foreach(label IN LISTS labels)
        string(APPEND program "_${label}")
    endforeach()
    if(NOT timeout EQUAL 300)
        string(APPEND program "_t${timeout}")
    endif()
    # Properties that the name does not show (the environment) still keep programs apart.
    set(candidate ${program})
    set(index 1)
    while(TARGET ${candidate})
        get_target_property(existing ${candidate} VEK_TEST_PROPERTIES)
        if("${existing}" STREQUAL "${properties}")
            set(${out} ${candidate} PARENT_SCOPE)
            return()
        endif()
        math(EXPR index "${index} + 1")
        set(candidate ${program}_${index})
    endwhile()
    _vek_add_test_program(${candidate} "${properties}")
    set(${out} ${candidate} PARENT_SCOPE)
endfunction()

# vek_add_test(<name> [OWN_PROGRAM] SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT seconds])
# The test's sources compile as the object library <name> (for target_compile_definitions and the
# like) and link into the folder's program for its properties; CTest registers each test on its own.
# OWN_PROGRAM keeps a test whose outcome depends on what its program links (resources registered in
# place of the library's, registration by linking alone) in a program of its own, <name>_program.
function(vek_add_test name)
    cmake_parse_arguments(ARG "OWN_PROGRAM" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 300)
    endif()
    set(properties TIMEOUT ${ARG_TIMEOUT})
    # An empty LABELS value would swallow the next property name.
    if(ARG_LABELS)
        list(APPEND properties LABELS "${ARG_LABELS}")
    endif()
    if(VEK_TSAN)
        # Qt and GLib are not built for ThreadSanitizer: what they do in their own code is not recorded, and
        # the file names the Qt frames it cannot see through. QProcess starts a thread after its fork (nginx,
        # PostgreSQL), which the tool refuses by default.
        list(APPEND properties ENVIRONMENT
            "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/tsan.supp:ignore_noninstrumented_modules=1:die_after_fork=0")
    endif()
    if(ARG_OWN_PROGRAM)
        set(program ${name}_program)
        _vek_add_test_program(${program} "${properties}")
    else()
        _vek_test_program(program "${properties}" ${ARG_TIMEOUT} "${ARG_LABELS}")
    endif()

    # A source that several tests of one program list (a shared helper) is compiled once.
    get_target_property(linked ${program} VEK_TEST_SOURCES)
    set(sources)
    foreach(source IN LISTS ARG_SOURCES)
        get_filename_component(path ${source} ABSOLUTE)
        if(path MATCHES "\\.cpp$" AND path IN_LIST linked)
            continue()
        endif()
        list(APPEND sources ${source})
        set_property(TARGET ${program} APPEND PROPERTY VEK_TEST_SOURCES ${path})
    endforeach()

    add_library(${name} OBJECT ${sources})
    target_compile_options(${name} PRIVATE ${VEK_WARNINGS})
    target_link_libraries(${name} PUBLIC vek_testsupport ${ARG_DEPS} GTest::gmock)
    if(TARGET vek_test_pch)
        target_precompile_headers(${name} REUSE_FROM vek_test_pch)
    endif()
    target_link_libraries(${program} PRIVATE ${name})
endfunction()

# vek_add_update_certificate(<name> <pem file>)
# vek_add_update_certificate(<name> <pem> [MADE_BY <target>])
# A library that builds the PEM file in as the resource ":/update/certificate.pem", the certificate whose
# key signs update package descriptors. Whatever links it (also through other libraries) has the resource.
# MADE_BY names the target that makes a generated PEM file, which the library's targets then wait for.
function(vek_add_update_certificate name pem)
    cmake_parse_arguments(PARSE_ARGV 2 arg "" "MADE_BY" "")
    add_library(${name} STATIC)
    set_source_files_properties(${pem} PROPERTIES QT_RESOURCE_ALIAS certificate.pem)
    qt_add_resources(${name} "${name}" PREFIX "/update" FILES ${pem} OUTPUT_TARGETS resources)
    if(arg_MADE_BY)
        foreach(target IN LISTS name resources)
            add_dependencies(${target} ${arg_MADE_BY})
        endforeach()
    endif()
endfunction()

# vek_add_test_update_certificate(<name> <key variable>)
# For tests: a key pair made at build time whose certificate the library <name> builds in as
# ":/update/certificate.pem"; the key's path, for signing descriptors, is set in <key variable>. A target
# that reads the key depends on <name> and does not list the key among its sources.
function(vek_add_test_update_certificate name keyvar)
    set(key ${CMAKE_CURRENT_BINARY_DIR}/${name}-key.pem)
    set(certificate ${CMAKE_CURRENT_BINARY_DIR}/${name}.pem)
    add_custom_command(OUTPUT ${certificate} ${key}
        COMMAND /usr/bin/openssl req -x509 -newkey rsa:2048 -nodes -keyout ${key} -out ${certificate} -days 36500
            -subj "/O=Vek Test/CN=Update package publisher"
        COMMENT "Making the test certificate of update descriptors"
        VERBATIM)
    # The pair has one owner that the others wait for: the Makefile generators give every target of the
    # directory that uses an output its own copy of the rule, and two copies run in parallel make two pairs.
    add_custom_target(${name}_pair DEPENDS ${certificate} ${key})
    vek_add_update_certificate(${name} ${certificate} MADE_BY ${name}_pair)
    set(${keyvar} ${key} PARENT_SCOPE)
endfunction()
