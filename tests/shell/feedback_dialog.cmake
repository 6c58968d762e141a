# The feedback dialog and the Qt log export without a display (offscreen
# platform), with pictures of the dialog and its result boxes under
# build/screenshots. Built from the Qt library when the tree has one, else
# from the dialog's own sources.
find_package(Qt6 REQUIRED COMPONENTS Widgets Test)
if(TARGET ostrelle_shell_qt)
  set(feedback_qt_srcs)
  set(feedback_qt_libs ostrelle_shell_qt)
else()
  set(feedback_qt_srcs
    ${PROJECT_SOURCE_DIR}/shell/qt/feedback_dialog.cpp ${PROJECT_SOURCE_DIR}/shell/qt/feedback_result.cpp
    ${PROJECT_SOURCE_DIR}/shell/qt/zoom_list_box.cpp ${PROJECT_SOURCE_DIR}/shell/qt/export_log.cpp)
  set(feedback_qt_libs ostrelle_shell Qt6::Widgets)
endif()
ostrelle_test(shell_feedback_dialog_test LABEL integration TIMEOUT 120
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/feedback_dialog_test.cpp ${feedback_qt_srcs}
          ${PROJECT_SOURCE_DIR}/tests/e2e/child_process.cpp
  LIBS ${feedback_qt_libs} Qt6::Test)
set_target_properties(shell_feedback_dialog_test PROPERTIES AUTOMOC ON)
target_compile_definitions(shell_feedback_dialog_test PRIVATE
  OSTRELLE_SCREENSHOT_DIR="${CMAKE_BINARY_DIR}/screenshots")
set_tests_properties(shell_feedback_dialog_test PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
