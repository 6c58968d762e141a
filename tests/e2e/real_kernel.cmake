# Debian's Linux kernel under qemu as the USB host of the device.
ostrelle_test(e2e_real_kernel_test LABEL e2e
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/real_kernel_test.cpp ${CMAKE_CURRENT_LIST_DIR}/child_process.cpp
  LIBS ostrelle_usb ostrelle_bus TIMEOUT 400)
