# One static (PIC) library per subsystem folder; libtavric.so is all of them
# whole-archived, so tests can link a subsystem without the export map.
set_property(GLOBAL PROPERTY TAVRIC_SUBSYSTEM_TARGETS "")

# Headers the build makes (the version header, from the project's version)
# sit under their own include root, in the same tavric/... paths.
set(TAVRIC_GENERATED_INCLUDE_DIR ${PROJECT_BINARY_DIR}/generated)
configure_file(${PROJECT_SOURCE_DIR}/tavric/platform/version.h.in
  ${TAVRIC_GENERATED_INCLUDE_DIR}/tavric/platform/version.h @ONLY)

function(tavric_subsystem name)
  cmake_parse_arguments(ARG "" "" "DEPS;LIBS" ${ARGN})
  # tests/layering compares these with what the folder's files include.
  set_property(GLOBAL PROPERTY TAVRIC_SUBSYSTEM_DEPS_${name} "${ARG_DEPS}")
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  set(target tavric_${name})
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
      $<BUILD_INTERFACE:${TAVRIC_GENERATED_INCLUDE_DIR}>)
    target_compile_definitions(${target} PRIVATE TAVRIC_BUILDING=1)
    foreach(dep IN LISTS ARG_DEPS)
      target_link_libraries(${target} PUBLIC tavric_${dep})
    endforeach()
    if(ARG_LIBS)
      target_link_libraries(${target} PUBLIC ${ARG_LIBS})
    endif()
    set_property(GLOBAL APPEND PROPERTY TAVRIC_SUBSYSTEM_TARGETS ${target})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
      $<BUILD_INTERFACE:${TAVRIC_GENERATED_INCLUDE_DIR}>)
    foreach(dep IN LISTS ARG_DEPS)
      target_link_libraries(${target} INTERFACE tavric_${dep})
    endforeach()
  endif()
endfunction()

function(tavric_shared_library)
  get_property(targets GLOBAL PROPERTY TAVRIC_SUBSYSTEM_TARGETS)
  set(exports_list ${PROJECT_BINARY_DIR}/tavric_exports.txt)
  # Only the subsystems this build has: a folder left out (the bridge without
  # a JDK) promises nothing.
  set(export_files "")
  foreach(sub IN LISTS TAVRIC_SUBSYSTEMS)
    if(EXISTS ${PROJECT_SOURCE_DIR}/tavric/${sub}/exports.txt)
      list(APPEND export_files ${PROJECT_SOURCE_DIR}/tavric/${sub}/exports.txt)
    endif()
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${export_files})
  set(symbols "")
  foreach(f IN LISTS export_files)
    file(STRINGS ${f} lines REGEX "^[A-Za-z_][A-Za-z0-9_]*$")
    list(APPEND symbols ${lines})
  endforeach()
  list(SORT symbols)
  list(JOIN symbols "\n" joined)
  file(WRITE ${exports_list} "${joined}\n")
  # The version script keeps template instantiations of the standard library
  # (default visibility in its headers) out of the dynamic symbol table.
  if(symbols)
    list(JOIN symbols ";\n    " script_body)
    file(WRITE ${PROJECT_BINARY_DIR}/tavric.map "{\n  global:\n    ${script_body};\n  local: *;\n};\n")
  else()
    file(WRITE ${PROJECT_BINARY_DIR}/tavric.map "{\n  local: *;\n};\n")
  endif()

  file(WRITE ${PROJECT_BINARY_DIR}/tavric_empty.c "/* the library is its subsystems */\n")
  add_library(tavric SHARED ${PROJECT_BINARY_DIR}/tavric_empty.c)
  foreach(t IN LISTS targets)
    # Object files rather than whole archives: the subsystems' own links to
    # each other would otherwise reach this target a second time without the
    # WHOLE_ARCHIVE feature, which CMake refuses.
    target_sources(tavric PRIVATE $<TARGET_OBJECTS:${t}>)
    get_target_property(libs ${t} INTERFACE_LINK_LIBRARIES)
    if(NOT libs)
      set(libs "")
    endif()
    foreach(lib IN LISTS libs)
      if(NOT lib MATCHES "^tavric_")
        target_link_libraries(tavric PRIVATE ${lib})
      endif()
    endforeach()
  endforeach()
  target_include_directories(tavric PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
    $<BUILD_INTERFACE:${TAVRIC_GENERATED_INCLUDE_DIR}> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_link_options(tavric PRIVATE -Wl,--version-script=${PROJECT_BINARY_DIR}/tavric.map)
  if(NOT TAVRIC_SANITIZE AND NOT TAVRIC_FUZZ)
    # Sanitizer runtimes come with the executable, so only plain builds can insist.
    target_link_options(tavric PRIVATE -Wl,--no-undefined)
  endif()
  set_target_properties(tavric PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
    LINK_DEPENDS ${PROJECT_BINARY_DIR}/tavric.map)
  target_link_libraries(tavric PRIVATE m)
endfunction()

# tests/<name>/*.cpp become one GoogleTest executable linked with tavric_<name>.
function(tavric_test name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(test_${name} ${sources})
  target_link_libraries(test_${name} PRIVATE tavric_${name} GTest::gtest GTest::gmock GTest::gtest_main)
  foreach(dep IN LISTS ARG_DEPS)
    target_link_libraries(test_${name} PRIVATE ${dep})
  endforeach()
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(test_${name} PRIVATE
    TAVRIC_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data"
    TAVRIC_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_test(NAME ${name} COMMAND test_${name})
  set_tests_properties(${name} PROPERTIES LABELS unit TIMEOUT 600)
endfunction()

# A program for users, installed into bin. It finds libtavric.so relative to
# itself, so an installed tree works wherever it is put (cmake --install
# --prefix anywhere) without LD_LIBRARY_PATH.
function(tavric_install_program target)
  file(RELATIVE_PATH to_lib /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${to_lib}")
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  set_property(GLOBAL APPEND PROPERTY TAVRIC_INSTALLED_TARGETS ${target})
endfunction()

# A script for users, installed into bin as it is.
function(tavric_install_script path)
  install(PROGRAMS ${path} DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()

function(tavric_install)
  install(TARGETS tavric EXPORT tavricTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/tavric/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tavric
    FILES_MATCHING PATTERN "*.h" PATTERN "*_internal.h" EXCLUDE)
  install(DIRECTORY ${TAVRIC_GENERATED_INCLUDE_DIR}/tavric/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tavric)
  # The installed scripts read the version from here (bin/../share/tavric).
  install(FILES ${PROJECT_SOURCE_DIR}/VERSION DESTINATION ${CMAKE_INSTALL_DATADIR}/tavric)
  install(EXPORT tavricTargets NAMESPACE tavric:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tavric)
  include(CMakePackageConfigHelpers)
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/tavricConfig.cmake.in
    ${PROJECT_BINARY_DIR}/tavricConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tavric)
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/tavricConfigVersion.cmake COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/tavricConfig.cmake ${PROJECT_BINARY_DIR}/tavricConfigVersion.cmake
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tavric)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/tavric.pc.in ${PROJECT_BINARY_DIR}/tavric.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/tavric.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

  # Everything cmake --install copies, so that a build of only some targets
  # (scripts/demo) can build this one and then install.
  get_property(programs GLOBAL PROPERTY TAVRIC_INSTALLED_TARGETS)
  add_custom_target(tavric_installable)
  add_dependencies(tavric_installable tavric ${programs})
  if(TARGET tavric_python)
    add_dependencies(tavric_installable tavric_python)
  endif()
endfunction()

# Links tavric_options into every target the tree builds, so that a target a
# CMakeLists adds cannot miss the project's flags. Called once, after the last
# add_subdirectory. Appending to LINK_LIBRARIES is what
# target_link_libraries(PRIVATE) does, and works whichever signature the
# target's own CMakeLists used.
function(tavric_link_options_everywhere)
  set(dirs ${PROJECT_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
        set_property(TARGET ${t} APPEND PROPERTY LINK_LIBRARIES tavric_options)
      endif()
    endforeach()
  endwhile()
endfunction()

# A cache variable that pins the kernels of a hot path to one of the given
# choices (empty: the library picks), passed to target as define=<index of
# the choice>, so that a benchmark can show what each kernel is worth.
function(tavric_kernel_choice target variable define help)
  set(${variable} "" CACHE STRING "${help}")
  list(FIND ARGN "${${variable}}" index)
  if(index GREATER_EQUAL 0)
    target_compile_definitions(${target} PRIVATE ${define}=${index})
  elseif(NOT "${${variable}}" STREQUAL "")
    list(JOIN ARGN ", " choices)
    message(FATAL_ERROR "${variable}: one of ${choices} or empty, not ${${variable}}")
  endif()
endfunction()
