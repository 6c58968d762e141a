# The PC's lock, power, screen-saver and input state reaching phone-sim, with
# the desktop's services imitated on private buses and an Xvfb display.
if(TARGET phone-sim)
  ostrelle_test(e2e_pc_state_test LABEL e2e TIMEOUT 120
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/pc_state_test.cpp ${CMAKE_CURRENT_LIST_DIR}/child_process.cpp)
  add_dependencies(e2e_pc_state_test ostrelle phone-sim)
endif()
