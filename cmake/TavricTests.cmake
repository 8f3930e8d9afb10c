# Python that a test runs compiles each module it imports into a __pycache__
# folder beside the source (tools/simulator, tools/evaluate, python/tests,
# ...), which .gitignore hides but which is still a test writing into the
# source tree. Called at the end of a folder's CMakeLists.txt, this sends the
# bytecode of every test of the folder under the build instead.
function(tavric_tests_keep_bytecode_in_build)
  get_property(tests DIRECTORY PROPERTY TESTS)
  if(tests)
    set_property(TEST ${tests} APPEND PROPERTY ENVIRONMENT "PYTHONPYCACHEPREFIX=${PROJECT_BINARY_DIR}/pycache")
  endif()
endfunction()
