# ostrelle --export-log: the data folder packed from the command line.
ostrelle_test(e2e_export_log_test LABEL e2e TIMEOUT 60
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/export_log_test.cpp LIBS ostrelle_shell)
add_dependencies(e2e_export_log_test ostrelle)
