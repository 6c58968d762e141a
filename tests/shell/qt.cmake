# The Qt UI's logic without a display (offscreen platform); it also saves a
# picture of every window in both languages under build/screenshots.
find_package(Qt6 REQUIRED COMPONENTS Test)
ostrelle_test(shell_qt_test LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/qt_shell_test.cpp LIBS ostrelle_shell_qt Qt6::Test)
target_compile_definitions(shell_qt_test PRIVATE OSTRELLE_SCREENSHOT_DIR="${CMAKE_BINARY_DIR}/screenshots")
set_tests_properties(shell_qt_test PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
