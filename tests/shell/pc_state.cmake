ostrelle_test(shell_pc_state_tracker_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/pc_state_tracker_test.cpp LIBS ostrelle_shell)
# The desktop source against logind and Mutter imitated on private buses, and Xvfb.
ostrelle_test(shell_desktop_source_test LABEL integration TIMEOUT 120
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/desktop_source_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/../e2e/child_process.cpp
  LIBS ostrelle_shell)
