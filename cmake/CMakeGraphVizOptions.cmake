# Options of "cmake --graphviz" for the picture of the libraries (scripts/docs.sh copies this file into its
# build directory): the project's own libraries and the tool only, without the test and benchmark targets,
# the precompiled-header and resource object libraries, and the system and Qt libraries that every one links.
set(GRAPHVIZ_GRAPH_NAME "libraries")
set(GRAPHVIZ_EXTERNAL_LIBS FALSE)
set(GRAPHVIZ_OBJECT_LIBS FALSE)
set(GRAPHVIZ_CUSTOM_TARGETS FALSE)
set(GRAPHVIZ_GENERATE_PER_TARGET FALSE)
set(GRAPHVIZ_GENERATE_DEPENDERS FALSE)
set(GRAPHVIZ_IGNORE_TARGETS "^vek_fakes?_" "^vek_testsupport" "^vek_bench_" "^tests_" "_bench$" "_pch$"
    "LINK_LIBRARY")
