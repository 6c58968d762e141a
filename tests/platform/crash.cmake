ostrelle_test(platform_crash_test LABEL integration SOURCES crash_handler_test.cpp
              LIBS ostrelle_platform)
# The crashing child has our program tell the user and symbolise its report.
add_dependencies(platform_crash_test ostrelle)
