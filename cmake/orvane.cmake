# orvane_package(NAME <target> [DEPS <libs>...] [PRIVATE_DEPS <libs>...]
#                [TEST_DEPS <libs>...] [TEST_PCH <headers>...] [TEST_UNITY_BATCH <n>]
#                [THREADED_TESTS <files>...] [EXCLUDE <files>...])
# Builds every *.cpp of the current folder except *_test.cpp into a static library,
# and every *_test.cpp into GoogleTest binaries registered with CTest: one,
# <target>_test, or, when some of the tests start threads and others do not,
# <target>_test with the former and <target>_plain_test with the latter (see
# orvane_test_starts_threads).
# TEST_PCH gives the test binaries a precompiled header of their own (GoogleTest
# and these headers) instead of the shared GoogleTest one: for a package whose
# tests all include the same large headers.
# TEST_UNITY_BATCH gives the test binaries another number of sources per unity
# batch than ORVANE_TEST_UNITY_BATCH.
# THREADED_TESTS are test files that start threads only through another
# package's code (a class of it that owns a thread), which the rule does not
# follow: they go into the threaded binary too. A test binary that is not run
# under ThreadSanitizer stops when one of its tests starts a thread
# (testkit/no_thread_guard.cpp), naming the test, so a file missing here is
# found by the normal run.
# DEPS are linked PUBLIC: our own packages, and external libraries whose headers
# this package's headers include. PRIVATE_DEPS are what only the sources use.
function(orvane_package)
  cmake_parse_arguments(P "" "NAME;TEST_UNITY_BATCH" "DEPS;PRIVATE_DEPS;TEST_DEPS;TEST_PCH;THREADED_TESTS;EXCLUDE" ${ARGN})
  if(NOT P_TEST_UNITY_BATCH)
    set(P_TEST_UNITY_BATCH ${ORVANE_TEST_UNITY_BATCH})
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  foreach(ex ${P_EXCLUDE})
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  if(NOT srcs)
    # A folder with headers only.
    if(P_PRIVATE_DEPS)
      message(FATAL_ERROR "${P_NAME}: a header-only package has no PRIVATE_DEPS")
    endif()
    add_library(${P_NAME} INTERFACE)
    target_include_directories(${P_NAME} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(${P_NAME} INTERFACE ${P_DEPS} Threads::Threads)
  else()
    add_library(${P_NAME} STATIC ${srcs})
    target_include_directories(${P_NAME} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(${P_NAME} PUBLIC ${P_DEPS} Threads::Threads PRIVATE ${P_PRIVATE_DEPS})
    orvane_library_pch(${P_NAME} ${srcs})
  endif()
  # Whether this package's own code (library or tests) starts threads. Only
  # then are its tests sorted into threaded ones and the rest.
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  orvane_starts_threads(threaded ${srcs} ${tests} ${headers})
  set_property(DIRECTORY PROPERTY ORVANE_STARTS_THREADS ${threaded})
  if(NOT tests)
    return()
  endif()
  set(threaded_tests "")
  foreach(t ${P_THREADED_TESTS})
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${t})
      message(FATAL_ERROR "${P_NAME}: THREADED_TESTS names ${t}, which is not here")
    endif()
    list(APPEND threaded_tests ${CMAKE_CURRENT_SOURCE_DIR}/${t})
  endforeach()
  if(threaded)
    foreach(t ${tests})
      orvane_test_starts_threads(t_threaded ${t})
      if(t_threaded)
        list(APPEND threaded_tests ${t})
      endif()
    endforeach()
  endif()
  list(REMOVE_DUPLICATES threaded_tests)
  set(plain_tests ${tests})
  if(threaded_tests)
    list(REMOVE_ITEM plain_tests ${threaded_tests})
  endif()
  if(P_TEST_PCH)
    # Carries the package's test header for both binaries.
    set(pch_source ${CMAKE_CURRENT_BINARY_DIR}/${P_NAME}_test_pch.cpp)
    file(CONFIGURE OUTPUT ${pch_source} CONTENT "// Carries the precompiled header of ${P_NAME}'s tests.\n")
    add_library(${P_NAME}_test_pch OBJECT ${pch_source})
    target_link_libraries(${P_NAME}_test_pch PRIVATE ${P_NAME} ${P_TEST_DEPS} GTest::gmock GTest::gtest)
    target_compile_options(${P_NAME}_test_pch PRIVATE ${ORVANE_TEST_OPT})
    target_precompile_headers(${P_NAME}_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h> ${P_TEST_PCH})
  endif()
  if(threaded_tests)
    _orvane_test_binary(${P_NAME}_test TRUE ${threaded_tests})
  endif()
  if(plain_tests)
    if(threaded_tests)
      _orvane_test_binary(${P_NAME}_plain_test FALSE ${plain_tests})
    else()
      _orvane_test_binary(${P_NAME}_test FALSE ${plain_tests})
    endif()
  endif()
endfunction()

# One test binary of orvane_package (whose arguments it reads), `is_threaded`
# when its tests start threads.
macro(_orvane_test_binary target is_threaded)
  add_executable(${target} ${ARGN})
  target_link_libraries(${target} PRIVATE ${P_NAME} ${P_TEST_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_options(${target} PRIVATE ${ORVANE_TEST_OPT})
  # Test sources are many and change often: batches smaller than the
  # libraries' spread a big package's tests over the cores and recompile less
  # after a change (see ORVANE_TEST_UNITY_BATCH).
  set_target_properties(${target} PROPERTIES UNITY_BUILD_BATCH_SIZE ${P_TEST_UNITY_BATCH})
  if(P_TEST_PCH)
    target_precompile_headers(${target} REUSE_FROM ${P_NAME}_test_pch)
  elseif("PkgConfig::GTKMM" IN_LIST P_DEPS OR "PkgConfig::GTKMM" IN_LIST P_TEST_DEPS)
    orvane_gtk_test_pch(${target})
  else()
    orvane_test_pch(${target})
  endif()
  # Listing the tests at ctest time keeps running every test binary out of the build.
  # Each test takes one of ctest's "displays" (given by scripts/test: an X
  # server per test slot, which testkit's widget tests use instead of starting
  # one of their own); a ctest run without them ignores it.
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${P_NAME} ENVIRONMENT "ORVANE_TESTDATA=${CMAKE_CURRENT_SOURCE_DIR}/testdata"
               RESOURCE_GROUPS displays:1)
  if(NOT ${is_threaded} AND threaded_tests)
    orvane_no_thread_guard(${target})
  endif()
  if(${is_threaded})
    orvane_threaded_test(${target})
    # The tests of a threaded binary also carry ORVANE_THREADED_LABEL. They
    # are known only when ctest lists them, so a script that ctest reads after
    # the list adds it (gtest_discover_tests passes one label only).
    set(label_script ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
    set(labels "${P_NAME};${ORVANE_THREADED_LABEL}")
    set(test_list ${target}_TESTS)
    file(CONFIGURE OUTPUT ${label_script} @ONLY CONTENT
"foreach(test IN LISTS @test_list@)
  set_tests_properties(\"\${test}\" PROPERTIES LABELS \"@labels@\")
endforeach()
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_script})
  endif()
  set_property(DIRECTORY APPEND PROPERTY ORVANE_TEST_TARGETS ${target})
endmacro()

# orvane_test_dependencies(<targets>...): the test binaries of the package in
# the current folder (one or two) depend on these targets (programs they run,
# modules they load).
function(orvane_test_dependencies)
  get_property(tests DIRECTORY PROPERTY ORVANE_TEST_TARGETS)
  foreach(t ${tests})
    add_dependencies(${t} ${ARGN})
  endforeach()
endfunction()

# Sources per unity batch of a test binary. At -O0 a batch compiles every
# inline function of the headers it uses once, and a test batch spends a
# quarter parsing and a third instantiating templates: eight sources instead
# of four cut the compile time of core_test and kolvanic_test by about 30%
# (20% under ThreadSanitizer), at the cost of a larger batch recompiled after
# a one-file change.
set(ORVANE_TEST_UNITY_BATCH 8 CACHE STRING "Sources per unity batch of a test binary")

# Code that starts a thread: the standard library's threads, or the task
# group, worker pool and GLib/POSIX calls that start one.
set(ORVANE_THREAD_START_RE "std::(j?thread|async)[^a-zA-Z0-9_:]|TaskGroup|WorkerPool|pthread_create|g_thread_new")

# Sets `out` to TRUE when one of the files starts a thread.
function(orvane_starts_threads out)
  foreach(f ${ARGN})
    _orvane_file_starts_threads(starts ${f})
    if(starts)
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

# Sets `out` to TRUE when the test source starts threads, or uses a test
# helper or code of its own package that does: the rule that sorts a package's
# tests (of a package whose own code starts threads) into its threaded test
# binary and the rest.
#   A test source is threaded when it or a header of the tree it includes
#   (directly or through other headers) starts a thread, or when the source
#   file beside such a header (x.h, x.cpp) does and the header is a test helper
#   (under testkit/ or a testing/ folder, or named for tests, fakes or
#   fixtures) or one of the package's own. The sources beside other packages'
#   headers are not followed: nearly every test reaches a class that starts a
#   thread when used (the clock's timer thread, the defaults' writer), and
#   most of them never use it. A test that does so is caught by the normal run
#   (see THREADED_TESTS in orvane_package) and named there.
# Headers are found by their #include "..." lines, relative to the tree's root
# or to the including file, so files may move and tests may come and go.
function(orvane_test_starts_threads out test)
  get_filename_component(home ${test} DIRECTORY)
  _orvane_reaches_threads(reaches cycle ${test} ${home})
  set(${out} ${reaches} PARENT_SCOPE)
endfunction()

# Whether the header `file` is a test helper, whose source beside it counts
# for every test that includes it.
function(_orvane_is_test_helper out file)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${file})
  get_filename_component(name ${file} NAME)
  if(rel MATCHES "^testkit/|(^|/)testing/" OR name MATCHES "test|fake|fixture")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# Whether `file` itself starts a thread; read once per configure run.
function(_orvane_file_starts_threads out file)
  string(MAKE_C_IDENTIFIER "${file}" id)
  get_property(known GLOBAL PROPERTY ORVANE_STARTS_${id} SET)
  if(NOT known)
    file(STRINGS ${file} hits REGEX "${ORVANE_THREAD_START_RE}")
    if(hits)
      set_property(GLOBAL PROPERTY ORVANE_STARTS_${id} TRUE)
    else()
      set_property(GLOBAL PROPERTY ORVANE_STARTS_${id} FALSE)
    endif()
  endif()
  get_property(starts GLOBAL PROPERTY ORVANE_STARTS_${id})
  set(${out} ${starts} PARENT_SCOPE)
endfunction()

# The files of the tree that `file` includes with #include "..."; read once
# per configure run.
function(_orvane_included_files out file)
  string(MAKE_C_IDENTIFIER "${file}" id)
  get_property(known GLOBAL PROPERTY ORVANE_INCLUDES_${id} SET)
  if(known)
    get_property(found GLOBAL PROPERTY ORVANE_INCLUDES_${id})
    set(${out} ${found} PARENT_SCOPE)
    return()
  endif()
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
  get_filename_component(dir ${file} DIRECTORY)
  set(found "")
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" name "${line}")
    foreach(base ${PROJECT_SOURCE_DIR} ${dir})
      cmake_path(ABSOLUTE_PATH name BASE_DIRECTORY ${base} NORMALIZE OUTPUT_VARIABLE path)
      if(EXISTS ${path} AND NOT IS_DIRECTORY ${path})
        list(APPEND found ${path})
        break()
      endif()
    endforeach()
  endforeach()
  set_property(GLOBAL PROPERTY ORVANE_INCLUDES_${id} "${found}")
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# The walk behind orvane_test_starts_threads for a test in the folder `home`:
# `out` is TRUE when `file`, what it includes (transitively) or a source beside
# one of those headers that counts (see there) starts a thread. Results are
# kept per folder for the configure run; a walk that met a file still being
# walked (an include cycle) keeps only a TRUE and tells its caller through
# `cycle`.
function(_orvane_reaches_threads out cycle file home)
  string(MAKE_C_IDENTIFIER "${home}|${file}" id)
  get_property(known GLOBAL PROPERTY ORVANE_REACHES_${id})
  if(known STREQUAL "TRUE" OR known STREQUAL "FALSE")
    set(${out} ${known} PARENT_SCOPE)
    set(${cycle} FALSE PARENT_SCOPE)
    return()
  elseif(known STREQUAL "WALKING")
    set(${out} FALSE PARENT_SCOPE)
    set(${cycle} TRUE PARENT_SCOPE)
    return()
  endif()
  set_property(GLOBAL PROPERTY ORVANE_REACHES_${id} WALKING)
  set(met_cycle FALSE)
  _orvane_file_starts_threads(reaches ${file})
  if(NOT reaches AND file MATCHES "\\.h$")
    string(REGEX REPLACE "\\.h$" ".cpp" source ${file})
    get_filename_component(dir ${file} DIRECTORY)
    _orvane_is_test_helper(helper ${file})
    if(EXISTS ${source} AND (helper OR dir STREQUAL home))
      _orvane_file_starts_threads(reaches ${source})
    endif()
  endif()
  if(NOT reaches)
    _orvane_included_files(included ${file})
    foreach(inc ${included})
      _orvane_reaches_threads(reaches inc_cycle ${inc} ${home})
      if(inc_cycle)
        set(met_cycle TRUE)
      endif()
      if(reaches)
        break()
      endif()
    endforeach()
  endif()
  if(reaches OR NOT met_cycle)
    set_property(GLOBAL PROPERTY ORVANE_REACHES_${id} ${reaches})
  else()
    set_property(GLOBAL PROPERTY ORVANE_REACHES_${id} "")
  endif()
  set(${out} ${reaches} PARENT_SCOPE)
  set(${cycle} ${met_cycle} PARENT_SCOPE)
endfunction()

# Links testkit/no_thread_guard.cpp into a test binary whose tests are not
# run under ThreadSanitizer: one of them that starts a thread stops the
# binary. Not in sanitizer builds, whose runtimes take pthread_create
# themselves.
function(orvane_no_thread_guard target)
  if(ORVANE_TSAN OR ORVANE_ASAN OR ORVANE_FUZZ)
    return()
  endif()
  if(NOT TARGET orvane_no_thread_guard)
    add_library(orvane_no_thread_guard OBJECT ${PROJECT_SOURCE_DIR}/testkit/no_thread_guard.cpp)
    target_link_libraries(orvane_no_thread_guard PRIVATE GTest::gtest Threads::Threads)
    target_compile_options(orvane_no_thread_guard PRIVATE ${ORVANE_TEST_OPT})
    set_target_properties(orvane_no_thread_guard PROPERTIES UNITY_BUILD OFF)
  endif()
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:orvane_no_thread_guard>)
  target_link_libraries(${target} PRIVATE ${CMAKE_DL_LIBS})
  # The C++ library and GLib call pthread_create: the program's own takes
  # those calls only when the program exports it.
  target_link_options(${target} PRIVATE -Wl,--export-dynamic-symbol=pthread_create)
endfunction()

# The CTest label of the tests of threaded test binaries.
set(ORVANE_THREADED_LABEL threaded)

# Marks a test binary as one whose tests start threads: scripts/test runs it
# again under ThreadSanitizer. The `threaded_tests` target builds every such
# binary, and the build folder's threaded_tests.labels holds the CTest label
# expression that selects their tests (ORVANE_THREADED_LABEL, which
# orvane_package gives to the tests of its threaded binaries; a test added
# with add_test gets it here when named with TEST).
function(orvane_threaded_test target)
  cmake_parse_arguments(T "" "TEST" "" ${ARGN})
  set_property(GLOBAL APPEND PROPERTY ORVANE_THREADED_TESTS ${target})
  if(T_TEST)
    set_property(TEST ${T_TEST} APPEND PROPERTY LABELS ${ORVANE_THREADED_LABEL})
  endif()
endfunction()

function(orvane_threaded_tests_target)
  get_property(targets GLOBAL PROPERTY ORVANE_THREADED_TESTS)
  add_custom_target(threaded_tests)
  if(targets)
    add_dependencies(threaded_tests ${targets})
  endif()
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/threaded_tests.labels CONTENT "^${ORVANE_THREADED_LABEL}$\n")
endfunction()

# Test sources compile without optimization where the build type optimizes
# (the flag comes after the build type's): about a third less compile time
# than -O1, and the tests spend their time in the libraries they test, which
# keep the build type's level. The tests' precompiled headers use the same
# level, as g++ requires.
set(ORVANE_TEST_OPT $<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:-O0>)

# Every test binary reuses one precompiled GoogleTest/GoogleMock header, built
# once per build folder. g++ uses it only where the compile options and the
# command-line macros match, so a test file that needs its own -D gets it as a
# source property together with SKIP_PRECOMPILE_HEADERS (see core/).
function(orvane_test_pch target)
  if(NOT TARGET orvane_test_pch)
    file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/orvane_test_pch.cpp CONTENT "// Carries the tests' precompiled header.\n")
    add_library(orvane_test_pch OBJECT ${PROJECT_BINARY_DIR}/orvane_test_pch.cpp)
    # Threads: -pthread defines _REENTRANT, and every test has it.
    target_link_libraries(orvane_test_pch PRIVATE GTest::gmock GTest::gtest Threads::Threads)
    target_precompile_headers(orvane_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
    target_compile_options(orvane_test_pch PRIVATE ${ORVANE_TEST_OPT})
  endif()
  target_precompile_headers(${target} REUSE_FROM orvane_test_pch)
endfunction()

# Tests of GTK packages: gtkmm's flags (-pthread among them) differ from the
# plain tests', so they share a header of their own with GoogleTest and gtkmm.
function(orvane_gtk_test_pch target)
  if(NOT TARGET orvane_gtk_test_pch)
    file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/orvane_gtk_test_pch.cpp CONTENT "// Carries the GTK tests' precompiled header.\n")
    add_library(orvane_gtk_test_pch OBJECT ${PROJECT_BINARY_DIR}/orvane_gtk_test_pch.cpp)
    target_link_libraries(orvane_gtk_test_pch PRIVATE GTest::gmock GTest::gtest PkgConfig::GTKMM Threads::Threads)
    target_precompile_headers(orvane_gtk_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h> <gtkmm.h>)
    target_compile_options(orvane_gtk_test_pch PRIVATE ${ORVANE_TEST_OPT})
  endif()
  target_precompile_headers(${target} REUSE_FROM orvane_gtk_test_pch)
endfunction()

# Library sources that include Beast/Asio or gtkmm reuse a precompiled header
# of that library (one per build folder); the target's other sources compile
# without it. A target gets at most one of the two.
# (Not <boost/asio.hpp>: its coroutine part does not compile with this Boost in C++23.)
set(ORVANE_PCH_beast <boost/asio/connect.hpp> <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp>
    <boost/asio/post.hpp> <boost/asio/ssl.hpp> <boost/asio/write.hpp> <boost/beast/core.hpp>
    <boost/beast/http.hpp> <boost/beast/ssl.hpp> <boost/beast/websocket.hpp> <boost/beast/websocket/ssl.hpp>)
set(ORVANE_PCH_beast_LIBS Boost::headers OpenSSL::SSL)
set(ORVANE_PCH_gtkmm <gtkmm.h>)
set(ORVANE_PCH_gtkmm_LIBS PkgConfig::GTKMM)
function(orvane_library_pch target)
  set(kind "")
  set(plain "")
  foreach(src ${ARGN})
    file(STRINGS ${src} beast REGEX "^#include <boost/(beast|asio)")
    file(STRINGS ${src} gtkmm REGEX "^#include <gtkmm")
    if(beast AND kind STREQUAL "")
      set(kind beast)
    elseif(gtkmm AND kind STREQUAL "")
      set(kind gtkmm)
    endif()
    if(NOT ((beast AND kind STREQUAL "beast") OR (gtkmm AND kind STREQUAL "gtkmm")))
      list(APPEND plain ${src})
    endif()
  endforeach()
  if(kind STREQUAL "")
    return()
  endif()
  if(NOT TARGET orvane_${kind}_pch)
    file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/orvane_${kind}_pch.cpp CONTENT "// Carries a precompiled header.\n")
    add_library(orvane_${kind}_pch OBJECT ${PROJECT_BINARY_DIR}/orvane_${kind}_pch.cpp)
    target_link_libraries(orvane_${kind}_pch PRIVATE ${ORVANE_PCH_${kind}_LIBS} Threads::Threads)
    target_precompile_headers(orvane_${kind}_pch PRIVATE ${ORVANE_PCH_${kind}})
  endif()
  target_precompile_headers(${target} REUSE_FROM orvane_${kind}_pch)
  if(plain)
    set_source_files_properties(${plain} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  endif()
endfunction()

# Unity batches whose files name their sources by paths relative to the batch
# file. CMake's own batch files name them by absolute paths, so a build of the
# same code in another folder (a fresh clone) hashes differently in ccache's
# direct mode and has to run the preprocessor on every batch. Applied to every
# target in `dir` and below that asks for a unity build; sources CMake would
# keep out of a batch (own compile flags or definitions, or marked to skip)
# stay out.
function(orvane_relocatable_unity dir)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    orvane_relocatable_unity(${sub})
  endforeach()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(unity ${t} UNITY_BUILD)
    if(NOT unity)
      continue()
    endif()
    get_target_property(batch ${t} UNITY_BUILD_BATCH_SIZE)
    get_target_property(sources ${t} SOURCES)
    get_target_property(src_dir ${t} SOURCE_DIR)
    get_target_property(bin_dir ${t} BINARY_DIR)
    set(out_dir ${bin_dir}/${t}_unity)
    set(kept "")
    set(batched "")
    foreach(s ${sources})
      if(s MATCHES "\\$<")  # a generator expression stays as it is
        list(APPEND kept ${s})
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH s BASE_DIRECTORY ${src_dir} OUTPUT_VARIABLE abs)
      set(skip OFF)
      if(NOT abs MATCHES "\\.(cpp|cc|cxx)$")
        set(skip ON)
      else()
        foreach(prop SKIP_UNITY_BUILD_INCLUSION HEADER_FILE_ONLY COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS
                     INCLUDE_DIRECTORIES)
          get_source_file_property(v ${abs} DIRECTORY ${src_dir} ${prop})
          if(v)
            set(skip ON)
          endif()
        endforeach()
      endif()
      if(skip)
        list(APPEND kept ${abs})
      else()
        list(APPEND batched ${abs})
      endif()
    endforeach()
    list(LENGTH batched n)
    if(n EQUAL 0)
      continue()
    endif()
    if(NOT batch OR batch LESS_EQUAL 0)
      set(batch ${n})
    endif()
    set(i 0)
    set(content "")
    set(files "")
    foreach(abs ${batched})
      file(RELATIVE_PATH rel ${out_dir} ${abs})
      string(APPEND content "#include \"${rel}\"\n")
      math(EXPR i "${i} + 1")
      math(EXPR full "${i} % ${batch}")
      if(full EQUAL 0 OR i EQUAL n)
        list(LENGTH files k)
        # Written only when the list changes, so reconfiguring rebuilds nothing.
        file(CONFIGURE OUTPUT ${out_dir}/unity_${k}.cxx CONTENT "/* Batch of ${t}. */\n${content}" @ONLY)
        list(APPEND files ${out_dir}/unity_${k}.cxx)
        set(content "")
      endif()
    endforeach()
    set_property(TARGET ${t} PROPERTY SOURCES ${kept} ${files})
    set_property(TARGET ${t} PROPERTY UNITY_BUILD OFF)
  endforeach()
endfunction()
