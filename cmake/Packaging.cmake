# Install rules that belong to no single folder, and the Debian packages built from them:
#   ostrelle        the program, its desktop and autostart entries, icons, man page, user service
#   ostrelle-tools  phone-sim and usb-host-emu
# `./run package` (or `cpack` in the build folder) writes both .deb files into build/packages/.
# Install rules without a component belong to `ostrelle` (set before the folders are added).
include(GNUInstallDirs)

set(pkg_src ${PROJECT_SOURCE_DIR}/packaging)
set(pkg_out ${PROJECT_BINARY_DIR}/packaging)
set(OSTRELLE_MAINTAINER "Ostrelle developers <ostrelle@mirelta.com>")
file(MAKE_DIRECTORY ${pkg_out})

# Manual pages and each package's changelog, gzipped as Debian keeps them (no name, no time stamp).
set(OSTRELLE_VERSION ${PROJECT_VERSION})
string(TIMESTAMP pkg_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(pkg_gz)
foreach(page ostrelle.1 phone-sim.1 usb-host-emu.1)
  configure_file(${pkg_src}/${page} ${pkg_out}/${page} @ONLY)
  list(APPEND pkg_gz ${page})
endforeach()
foreach(pkg ostrelle ostrelle-tools)
  set(PKG_NAME ${pkg})
  set(PKG_DATE ${pkg_date})
  configure_file(${pkg_src}/changelog.in ${pkg_out}/${pkg}/changelog @ONLY)
  list(APPEND pkg_gz ${pkg}/changelog)
endforeach()
set(pkg_gz_outputs)
foreach(f ${pkg_gz})
  add_custom_command(OUTPUT ${pkg_out}/${f}.gz
    COMMAND sh -c "gzip -9n -c '${pkg_out}/${f}' > '${pkg_out}/${f}.gz'"
    DEPENDS ${pkg_out}/${f}
    VERBATIM)
  list(APPEND pkg_gz_outputs ${pkg_out}/${f}.gz)
endforeach()
add_custom_target(ostrelle_package_docs ALL DEPENDS ${pkg_gz_outputs})

# --- ostrelle ----------------------------------------------------------------------------------
install(FILES ${pkg_out}/ostrelle.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ostrelle)
install(FILES ${pkg_src}/copyright ${pkg_out}/ostrelle/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/ostrelle COMPONENT ostrelle)
# The user service names the program by its installed path, known only at install time
# (a package installs under /usr, a hand install wherever --prefix says).
install(CODE "
  set(OSTRELLE_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  configure_file(\"${pkg_src}/ostrelle-headless.service\"
                 \"${pkg_out}/ostrelle-headless.service\" @ONLY)
" COMPONENT ostrelle)
install(FILES ${pkg_out}/ostrelle-headless.service DESTINATION lib/systemd/user
        COMPONENT ostrelle)

# Packaged programs resolve every symbol at start and keep their relocations read-only.
foreach(program ostrelle phone-sim usb-host-emu)
  if(TARGET ${program})
    target_link_options(${program} PRIVATE -Wl,-z,relro,-z,now)
  endif()
endforeach()

# --- ostrelle-tools ----------------------------------------------------------------------------
foreach(tool phone-sim usb-host-emu)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  endif()
endforeach()
install(FILES ${pkg_out}/phone-sim.1.gz ${pkg_out}/usb-host-emu.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
install(FILES ${pkg_src}/copyright ${pkg_out}/ostrelle-tools/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/ostrelle-tools COMPONENT tools)

# --- CPack -------------------------------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ostrelle)
set(CPACK_PACKAGE_VENDOR "Mirelta")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${OSTRELLE_MAINTAINER})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
# DESTDIR staging under the final prefix: install-time code sees /usr, and /etc stays /etc.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL ostrelle tools)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${OSTRELLE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_OSTRELLE_PACKAGE_NAME ostrelle)
set(CPACK_DEBIAN_OSTRELLE_PACKAGE_SECTION comm)
# usbip attaches the exported speakerphone to this machine's USB stack.
set(CPACK_DEBIAN_OSTRELLE_PACKAGE_RECOMMENDS usbip)
set(CPACK_DEBIAN_OSTRELLE_DESCRIPTION "Mirelta desk phone as this PC's USB speakerphone
Ostrelle pairs the PC with one Mirelta desk or conference phone on the LAN
and makes the phone appear to the PC as a USB speakerphone: a speaker, a
microphone and call-control buttons served through USB/IP.

Audio moves as 10 ms frames between the virtual device and an RTP stream to
the phone (optionally SRTP); hang-up, volume and mute act in both directions.
The program follows the PC's lock, screen-saver, idle and suspend state and
reports it to the phone. It runs in the desktop's notification area, or
without a desktop as the user service ostrelle-headless.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ostrelle-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "test peers for Ostrelle: phone simulator and USB/IP host
phone-sim plays a Mirelta phone on the loopback: signalling over TLS or TCP,
pairing, the discovery announcement and an RTP/SRTP media endpoint.

usb-host-emu is a USB/IP host that imports Ostrelle's virtual speakerphone,
enumerates it and streams audio and HID reports as a PC's USB stack would.")

# The autostart entry lives in /etc: dpkg must keep a user's edits to it.
set(pkg_conffiles)
if(EXISTS ${PROJECT_SOURCE_DIR}/shell/res/ostrelle-autostart.desktop)
  string(APPEND pkg_conffiles "/etc/xdg/autostart/ostrelle.desktop\n")
endif()
if(pkg_conffiles)
  file(WRITE ${pkg_out}/conffiles "${pkg_conffiles}")
  set(CPACK_DEBIAN_OSTRELLE_PACKAGE_CONTROL_EXTRA ${pkg_out}/conffiles)
endif()

include(CPack)
