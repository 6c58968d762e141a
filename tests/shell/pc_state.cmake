ostrelle_test(shell_pc_state_tracker_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/pc_state_tracker_test.cpp LIBS ostrelle_shell)
