# The Qt program on an Xvfb display with a real tray host (trayer), driven
# with xdotool against phone-sim; screenshots go to build/screenshots.
if(TARGET phone-sim)
  ostrelle_test(e2e_qt_tray_test LABEL e2e TIMEOUT 120
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/qt_tray_test.cpp ${CMAKE_CURRENT_LIST_DIR}/child_process.cpp)
  target_compile_definitions(e2e_qt_tray_test PRIVATE OSTRELLE_SCREENSHOT_DIR="${CMAKE_BINARY_DIR}/screenshots")
  add_dependencies(e2e_qt_tray_test ostrelle phone-sim)
endif()
