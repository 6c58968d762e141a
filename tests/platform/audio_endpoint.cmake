ostrelle_test(platform_audio_endpoint_test LABEL integration SOURCES audio_endpoint_test.cpp
              LIBS ostrelle_platform)
