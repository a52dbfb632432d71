# Configures the project as someone who names no option would, and checks that the test bridge and the
# test-only overrides are left out; only the presets the tests use turn them on.
#
# usage: cmake -DSOURCE=<source folder> -DWORK=<scratch build folder> -P default_options.cmake
file(REMOVE_RECURSE ${WORK})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK} -G Ninja -DBUILD_TESTING=OFF -DZEMBRA_BUILD_UI=OFF
  RESULT_VARIABLE configured OUTPUT_QUIET ERROR_VARIABLE errors)
if(NOT configured EQUAL 0)
  message(FATAL_ERROR "configuring with the defaults failed: ${errors}")
endif()

file(STRINGS ${WORK}/CMakeCache.txt option REGEX "^ZEMBRA_TEST_BRIDGE:BOOL=")
if(NOT option STREQUAL "ZEMBRA_TEST_BRIDGE:BOOL=OFF")
  message(FATAL_ERROR "the test bridge is not off by default: ${option}")
endif()
file(READ ${WORK}/generated/build_config.h config)
if(NOT config MATCHES "kTestBridge = false;")
  message(FATAL_ERROR "a build with the defaults carries the test bridge")
endif()
file(REMOVE_RECURSE ${WORK})

file(READ ${SOURCE}/CMakePresets.json presets)
string(JSON count LENGTH ${presets} configurePresets)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  string(JSON name GET ${presets} configurePresets ${i} name)
  string(JSON bridge ERROR_VARIABLE missing GET ${presets} configurePresets ${i} cacheVariables ZEMBRA_TEST_BRIDGE)
  if(missing)
    set(bridge OFF)
  endif()
  if(name STREQUAL "release" AND NOT bridge STREQUAL "OFF")
    message(FATAL_ERROR "the release preset turns the test bridge on")
  endif()
  if(name MATCHES "^(debug|asan)$" AND NOT bridge STREQUAL "ON")
    message(FATAL_ERROR "the ${name} preset, which the tests use, leaves the test bridge off")
  endif()
endforeach()
