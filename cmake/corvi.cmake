# Build time. Test sources are GoogleTest-heavy and run once per build: they
# compile unoptimised without debug information (-O0 compiles them in 85 %
# of -O1's time; the tests run as fast). One precompiled header serves
# every test target and one every library, so the heavy headers (GoogleTest,
# the JSON library) are parsed once per build, not once per file or target.
set(CORVI_TEST_COMPILE_OPTIONS -O0 -g0)
if(corvi_sanitize_options)
  # A sanitizer's report names the test's lines too.
  set(CORVI_TEST_COMPILE_OPTIONS -O0 -g1)
endif()
add_library(corvi_test_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/pch.cpp)
target_link_libraries(corvi_test_pch PRIVATE GTest::gmock nlohmann_json::nlohmann_json)
target_compile_options(corvi_test_pch PRIVATE ${CORVI_TEST_COMPILE_OPTIONS})
target_precompile_headers(corvi_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>)
add_library(corvi_library_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/pch.cpp)
target_link_libraries(corvi_library_pch PRIVATE nlohmann_json::nlohmann_json)
target_precompile_headers(corvi_library_pch PRIVATE <nlohmann/json.hpp>)

function(corvi_test_precompiled_headers target)
  target_compile_options(${target} PRIVATE ${CORVI_TEST_COMPILE_OPTIONS})
  target_precompile_headers(${target} REUSE_FROM corvi_test_pch)
endfunction()

function(corvi_library_precompiled_headers target)
  target_precompile_headers(${target} REUSE_FROM corvi_library_pch)
endfunction()

# One library target per folder: every .cpp beside this CMakeLists that is
# not a test or fuzz source. Tests of the folder (*_test.cpp) link into one
# executable, registered with CTest case by case.
function(corvi_folder_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  list(FILTER sources EXCLUDE REGEX "(_test|_fuzz)\\.cpp$")
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    corvi_library_precompiled_headers(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
  endif()
  if(ARG_DEPS)
    if(sources)
      target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    else()
      target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    endif()
  endif()
  if(tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    corvi_test_precompiled_headers(${name}_test)
    # A value-parameterised test is named by its row alone (Suite.Test/Row),
    # not by gtest's print of the value, which may be the row's bytes.
    gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES)
  endif()
endfunction()
