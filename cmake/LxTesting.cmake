# lx_add_gtest(<name> SOURCES <files...> [LINK <targets...>] LABELS <label>)
# The label "concurrency" marks the suites that also run under ThreadSanitizer.
# Builds one GoogleTest executable and registers its tests with CTest.
find_package(GTest REQUIRED)
include(GoogleTest)

# Builds every suite labelled "concurrency", for the ThreadSanitizer run.
add_custom_target(concurrency_tests)

function(lx_add_gtest name)
  cmake_parse_arguments(ARG "" "LABELS" "SOURCES;LINK" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LINK} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${ARG_LABELS})
  if(ARG_LABELS STREQUAL "concurrency")
    add_dependencies(concurrency_tests ${name})
  endif()
endfunction()
