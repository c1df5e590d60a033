# The one place where targets get their compiler options, and the helper that
# turns a module folder into targets.

# Warnings, sanitizers and the fuzzer instrumentation, for every target.
function(ruvo_target_options target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(RUVO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(RUVO_WERROR AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC 12 reports overlapping copies inside libstdc++'s own string code
    # when it inlines deeply (release and sanitizer builds); keep the warning
    # visible but do not fail the build on it.
    target_compile_options(${target} PRIVATE -Wno-error=restrict)
  endif()
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # Clang's thread-safety analysis checks the locking that the attributes of
    # common/thread_annotations.h describe; a fault it finds fails any clang
    # build. GCC has no such analysis (the attributes expand to nothing).
    target_compile_options(${target} PRIVATE -Wthread-safety -Werror=thread-safety)
  endif()
  if(RUVO_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer
                                             -fno-sanitize-recover=undefined)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
  if(RUVO_TSAN)
    target_compile_options(${target} PRIVATE -fsanitize=thread -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=thread)
  endif()
  if(RUVO_FUZZ)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
  if(RUVO_NO_SYNC)
    target_compile_definitions(${target} PRIVATE RUVO_NO_SYNC=1)
  endif()
endfunction()

# ruvo_expose_headers(TARGET SCOPE PATH DIR)
#
# Makes the headers in DIR includable as "PATH/header.h" for TARGET (and, with
# SCOPE PUBLIC or INTERFACE, for whatever links it), and nothing else: the
# include root is a folder of the build tree that holds one link, PATH -> DIR.
# Rooting includes at src/ itself would let any module reach every other
# module's headers, whatever its DEPS say.
function(ruvo_expose_headers target scope path dir)
  set(root ${PROJECT_BINARY_DIR}/include/${target})
  get_filename_component(parent ${root}/${path} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${dir} ${root}/${path} SYMBOLIC)
  target_include_directories(${target} ${scope} ${root})
endfunction()

# ruvo_module(NAME [THREADED] DEPS <libs...> [TEST_DEPS <libs...>])
#
# In src/FOLDER/: every *.cc that is not main.cc, *_test.cc, test_util.cc,
# *_fuzzer.cc or *_bench.cc forms the library NAME (usually FOLDER itself).
# Its headers are included as "FOLDER/header.h", and a module sees only its
# own headers and those of the libraries it links: DEPS, and what they link
# in turn. An include of a module that is not among them fails to build.
# All *_test.cc and the tests' helpers in test_util.cc form the GoogleTest
# binary NAME_test; each *_fuzzer.cc becomes a libFuzzer binary NAME_FILE
# when RUVO_FUZZ is on; all *_bench.cc form NAME_bench when RUVO_BENCH is on.
#
# THREADED marks a module that starts threads or shares state between them:
# its tests carry the label "threads", and the target threaded_tests builds
# them, so that `make test-threads` runs them under ThreadSanitizer.
function(ruvo_module name)
  cmake_parse_arguments(M "THREADED" "" "DEPS;TEST_DEPS" ${ARGN})
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  set(lib_sources "")
  set(test_sources "")
  set(fuzz_sources "")
  set(bench_sources "")
  foreach(source ${all_sources})
    if(source MATCHES "(_test|/test_util)\\.cc$")
      list(APPEND test_sources ${source})
    elseif(source MATCHES "_fuzzer\\.cc$")
      list(APPEND fuzz_sources ${source})
    elseif(source MATCHES "/main\\.cc$")
      # a program's entry point; the folder's CMakeLists builds it
    elseif(source MATCHES "_bench\\.cc$")
      list(APPEND bench_sources ${source})
    else()
      list(APPEND lib_sources ${source})
    endif()
  endforeach()

  if(lib_sources)
    add_library(${name} STATIC ${lib_sources})
    ruvo_expose_headers(${name} PUBLIC ${folder} ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${M_DEPS} Threads::Threads)
  else()
    add_library(${name} INTERFACE)
    ruvo_expose_headers(${name} INTERFACE ${folder} ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${M_DEPS})
  endif()
  if(lib_sources)
    ruvo_target_options(${name})
  endif()

  if(test_sources AND RUVO_TESTS)
    add_executable(${name}_test ${test_sources})
    # test_support (tests/support): what the module tests share.
    target_link_libraries(${name}_test PRIVATE ${name} ${M_TEST_DEPS} test_support GTest::gtest
                                               GTest::gmock GTest::gtest_main)
    ruvo_target_options(${name}_test)
    # Labelled with the module, so that `ctest -L` picks one module's tests.
    gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST
                         PROPERTIES ENVIRONMENT "RUVO_BUILD_DIR=${PROJECT_BINARY_DIR}" LABELS ${name})
    if(M_THREADED)
      # A second label on the folder's tests (gtest_discover_tests passes only
      # one label through).
      set_property(DIRECTORY APPEND PROPERTY LABELS threads)
      if(NOT TARGET threaded_tests)
        add_custom_target(threaded_tests)
      endif()
      add_dependencies(threaded_tests ${name}_test)
    endif()
  endif()

  if(fuzz_sources AND RUVO_FUZZ)
    foreach(source ${fuzz_sources})
      get_filename_component(stem ${source} NAME_WE)
      add_executable(${stem} ${source})
      target_link_libraries(${stem} PRIVATE ${name} ${M_TEST_DEPS})
      ruvo_target_options(${stem})
      target_link_options(${stem} PRIVATE -fsanitize=fuzzer)
      set_target_properties(${stem} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
    endforeach()
  endif()

  if(bench_sources AND RUVO_BENCH)
    add_executable(${name}_bench ${bench_sources})
    target_link_libraries(${name}_bench PRIVATE ${name} ${M_TEST_DEPS} benchmark::benchmark
                                                benchmark::benchmark_main)
    ruvo_target_options(${name}_bench)
    set_target_properties(${name}_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
  endif()
endfunction()
