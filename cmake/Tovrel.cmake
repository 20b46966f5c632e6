# Shared helpers for the folder CMakeLists files.
#
# tovrel_library(NAME [DIRS...] DEPS ... [TEST_DEPS ...] [TEST_NEEDS ...]): a static library of every
# .cpp in the given folders (the calling folder when DIRS is left out) except *_test.cpp and
# main.cpp, plus one test executable NAME_tests of every *_test.cpp there, linked with TEST_DEPS
# and built after the programs named in TEST_NEEDS (the tests run them from TOVREL_BIN_DIR).
# New source files need no edit here: the folders are globbed. DEPS are the folder's declared
# dependencies, and with TEST_DEPS also the folders its code and its tests may include
# (cmake/Layers.cmake, scripts/check-layers).

# Test programs build for speed in the optimised build: -O1 and line tables only (-g1), which
# halves their compile time; the code under test keeps the build's flags in its libraries.
function(tovrel_test_flags target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-O1 -g1>)
endfunction()

# Test programs compile as unity builds (a few sources per compile, CMAKE_UNITY_BUILD_BATCH_SIZE),
# which parses their headers and generates their inline code once per batch instead of once per
# file; the sanitizer trees build everything so (CMakePresets.json). A file whose file-local helpers
# share a name with another file's of the same target is compiled on its own: tovrel_compile_apart.
option(TOVREL_UNITY_TESTS "Build the test programs as unity builds" ON)
function(tovrel_unity_tests target)
  if(TOVREL_UNITY_TESTS)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON)
  endif()
endfunction()

# tovrel_compile_apart(FILE...): these files of the calling folder stay out of unity builds.
function(tovrel_compile_apart)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# Precompiled headers: the standard library and nlohmann/json for every target, GoogleTest and
# GoogleMock too for test programs. Two host targets compile them once; every other target reuses
# their result (its compile flags are the same), which saves parsing them in each source file.
option(TOVREL_PCH "Precompile the heaviest headers once per build" ON)
set(tovrel_pch_common <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <expected> <filesystem>
    <functional> <map> <memory> <mutex> <optional> <set> <string> <string_view> <thread> <utility>
    <vector> <nlohmann/json.hpp>)
if(TOVREL_PCH)
  # The hosts take the compile flags that every library gets from base's dependencies.
  set(tovrel_pch_deps OpenSSL::SSL OpenSSL::Crypto CURL::libcurl nlohmann_json::nlohmann_json Threads::Threads
      PkgConfig::RE2)
  add_library(tovrel_pch_lib STATIC ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
  target_link_libraries(tovrel_pch_lib PRIVATE ${tovrel_pch_deps})
  target_precompile_headers(tovrel_pch_lib PRIVATE ${tovrel_pch_common})
  if(TOVREL_BUILD_TESTS)
    add_library(tovrel_pch_test STATIC ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
    target_link_libraries(tovrel_pch_test PRIVATE ${tovrel_pch_deps} GTest::gmock GTest::gtest)
    target_compile_definitions(tovrel_pch_test PRIVATE
      TOVREL_BIN_DIR="${CMAKE_BINARY_DIR}/bin" TOVREL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    target_precompile_headers(tovrel_pch_test PRIVATE ${tovrel_pch_common} <gmock/gmock.h> <gtest/gtest.h>)
    tovrel_test_flags(tovrel_pch_test)
  endif()
endif()

# tovrel_use_pch(TARGET lib|test): TARGET reuses the library or the test programs' headers.
function(tovrel_use_pch target kind)
  if(TOVREL_PCH)
    target_precompile_headers(${target} REUSE_FROM tovrel_pch_${kind})
  endif()
endfunction()

function(tovrel_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;DEPS;TEST_DEPS;TEST_NEEDS" ${ARGN})
  if(NOT ARG_DIRS)
    set(ARG_DIRS ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  set(sources)
  set(tests)
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB found CONFIGURE_DEPENDS "${dir}/*.cpp")
    foreach(f IN LISTS found)
      if(f MATCHES "_test\\.cpp$")
        list(APPEND tests ${f})
      elseif(NOT f MATCHES "/main\\.cpp$")
        list(APPEND sources ${f})
      endif()
    endforeach()
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    tovrel_use_pch(${name} lib)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  if(TOVREL_BUILD_TESTS AND tests)
    add_executable(${name}_tests ${tests})
    target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest GTest::gtest_main)
    tovrel_use_pch(${name}_tests test)
    tovrel_test_flags(${name}_tests)
    tovrel_unity_tests(${name}_tests)
    target_compile_definitions(${name}_tests PRIVATE
      TOVREL_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
      TOVREL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    if(ARG_TEST_NEEDS)
      add_dependencies(${name}_tests ${ARG_TEST_NEEDS})
    endif()
    gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 300 LABELS ${name}_tests)
  endif()
endfunction()

# tovrel_embed(TARGET VAR FILE): makes the file's bytes available as
#   extern const std::string_view VAR;  (declared by the user in its own header)
function(tovrel_embed target var file)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embed_${var}.cpp")
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${file} -DOUT=${out} -DVAR=${var} -P ${CMAKE_SOURCE_DIR}/cmake/Embed.cmake
    DEPENDS ${file} ${CMAKE_SOURCE_DIR}/cmake/Embed.cmake VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
