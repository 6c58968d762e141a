ostrelle_test(platform_pc_probe_test LABEL unit SOURCES pc_probe_test.cpp LIBS ostrelle_platform)
