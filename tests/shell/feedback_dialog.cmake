# The feedback dialog, the Qt log export and their menu entries without a
# display (offscreen platform), with pictures of the dialog and its result
# boxes under build/screenshots.
find_package(Qt6 REQUIRED COMPONENTS Widgets Test)
ostrelle_test(shell_feedback_dialog_test LABEL integration TIMEOUT 120
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/feedback_dialog_test.cpp ${PROJECT_SOURCE_DIR}/tests/e2e/child_process.cpp
  LIBS ostrelle_shell_qt Qt6::Test)
target_compile_definitions(shell_feedback_dialog_test PRIVATE
  OSTRELLE_SCREENSHOT_DIR="${CMAKE_BINARY_DIR}/screenshots")
set_tests_properties(shell_feedback_dialog_test PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
