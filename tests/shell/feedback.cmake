# Feedback: the submission's parts, and the upload against a local HTTPS server.
ostrelle_test(shell_feedback_info_test LABEL unit SOURCES feedback_info_test.cpp LIBS ostrelle_shell)
ostrelle_test(shell_feedback_upload_test LABEL integration TIMEOUT 120
  SOURCES feedback_upload_test.cpp ${PROJECT_SOURCE_DIR}/tests/e2e/child_process.cpp
  LIBS ostrelle_shell)
