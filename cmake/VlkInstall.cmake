# Where `cmake --install` puts each deliverable: the paths the programs look for one another at,
# and the directories of the platform programs that load the modules (Xorg, PAM, CUPS, D-Bus).
# Configuration lands under /etc and the agent's tree under /usr/lib/velkor whatever the prefix;
# DESTDIR is honoured throughout. Component "agent" holds the deliverables, "demo" the stand-ins
# of the outside programs (demoAgent and the programs it runs) that tools/run drives.

include(GNUInstallDirs)

set(VLK_INSTALL_ORBAGENT_DIR /usr/lib/velkor/orbagent)
set(VLK_INSTALL_SEATWARDEN_DIR ${VLK_INSTALL_ORBAGENT_DIR}/SeatWarden)
set(VLK_INSTALL_FLARNSERVER_DIR ${VLK_INSTALL_ORBAGENT_DIR}/VelkorFlarnServer)
set(VLK_INSTALL_SCRIPT_DIR ${VLK_INSTALL_ORBAGENT_DIR}/bin)
set(VLK_INSTALL_FLARNREC_DIR ${VLK_INSTALL_FLARNSERVER_DIR})
set(VLK_INSTALL_DEMO_DIR /usr/lib/velkor/demo)
set(VLK_INSTALL_FULL_INCLUDEDIR ${CMAKE_INSTALL_FULL_INCLUDEDIR}/velkor)

# The platform's module directories, as their own build configuration names them.
find_package(PkgConfig REQUIRED)
pkg_get_variable(VLK_XORG_SYSTEM_MODULE_DIR xorg-server moduledir)
pkg_get_variable(VLK_PAM_LIBDIR pam libdir)
if(NOT VLK_XORG_SYSTEM_MODULE_DIR OR NOT VLK_PAM_LIBDIR)
  message(FATAL_ERROR "pkg-config names no Xorg module directory or PAM library directory")
endif()
set(VLK_INSTALL_PAM_MODULE_DIR ${VLK_PAM_LIBDIR}/security)
set(VLK_INSTALL_CUPS_BACKEND_DIR /usr/lib/cups/backend)

set(vlkExecutable OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                  WORLD_EXECUTE)

# The desktop manager, its session launcher and the login greeter.
install(TARGETS seatWarden seatKeeper RUNTIME DESTINATION ${VLK_INSTALL_SEATWARDEN_DIR}
        COMPONENT agent)
if(TARGET vlkdmGreeter)
  install(TARGETS vlkdmGreeter RUNTIME DESTINATION ${VLK_INSTALL_SEATWARDEN_DIR} COMPONENT agent)
  install(DIRECTORY ${VLKDM_GREETER_RESOURCES}/
          DESTINATION ${VLK_INSTALL_ORBAGENT_DIR}/resources/vlkdmGreeter COMPONENT agent)
endif()
install(FILES c/seatWarden/dbus/org.velkor.vlkdm.Greeter.conf
        DESTINATION /usr/share/dbus-1/system.d COMPONENT agent)

# The front proxy and the UDP relay it starts by this name.
install(TARGETS flarnProxy RUNTIME DESTINATION ${VLK_INSTALL_FLARNSERVER_DIR} COMPONENT agent)
install(PROGRAMS $<TARGET_FILE:packetFerry> DESTINATION ${VLK_INSTALL_FLARNSERVER_DIR}
        RENAME PacketFerry COMPONENT agent)

# The library, the H.264 extension it loads from beside itself, its headers and pkg-config file.
install(TARGETS vlkFlarnRec LIBRARY DESTINATION ${VLK_INSTALL_FLARNREC_DIR} COMPONENT agent)
install(FILES $<TARGET_FILE:vlkX264Ext> DESTINATION ${VLK_INSTALL_FLARNREC_DIR} COMPONENT agent)
install(DIRECTORY lib/public/ DESTINATION ${VLK_INSTALL_FULL_INCLUDEDIR} COMPONENT agent
        FILES_MATCHING PATTERN "*.h")
configure_file(packaging/vlkFlarnRec.pc.in ${CMAKE_BINARY_DIR}/packaging/vlkFlarnRec.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/vlkFlarnRec.pc
        DESTINATION ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig COMPONENT agent)

# The collaboration tray, started in the user's session; the support client for administrators.
install(TARGETS shareTray RUNTIME DESTINATION ${VLK_INSTALL_SCRIPT_DIR} COMPONENT agent)
install(TARGETS supportCtl RUNTIME DESTINATION ${CMAKE_INSTALL_FULL_BINDIR} COMPONENT agent)

# Modules of the platform's programs. CUPS runs a backend as root only when nobody else may
# execute it, which the backend needs to reach every user's print socket.
install(TARGETS vlkmem_drv LIBRARY DESTINATION ${VLK_XORG_SYSTEM_MODULE_DIR}/drivers
        COMPONENT agent)
install(TARGETS pamvlksetenv LIBRARY DESTINATION ${VLK_INSTALL_PAM_MODULE_DIR} COMPONENT agent)
install(PROGRAMS $<TARGET_FILE:cups-vlk> DESTINATION ${VLK_INSTALL_CUPS_BACKEND_DIR}
        PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE COMPONENT agent)

# The scripts the desktop manager and the session launcher run, and the session wrapper.
install(PROGRAMS packaging/bin/StartXServer.sh packaging/bin/XdmcpIsReady.sh
                 packaging/bin/ResetDisplayManager.sh packaging/bin/PostLogout.sh
        DESTINATION ${VLK_INSTALL_SCRIPT_DIR} COMPONENT agent)
install(PROGRAMS packaging/desktop/xsession DESTINATION ${VLK_INSTALL_ORBAGENT_DIR}/desktop
        COMPONENT agent)

# Default settings.
install(FILES packaging/etc/velkor/config packaging/etc/velkor/orbagent-config.txt
              packaging/etc/velkor/orbagent-custom.conf packaging/etc/velkor/xserver.conf
        DESTINATION /etc/velkor COMPONENT agent)

# The stand-ins of the outside programs, beside the library they load.
foreach(program demoAgent demoHost demoLibraryHost demoView demoRecorder)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${VLK_INSTALL_DEMO_DIR} COMPONENT demo)
  endif()
endforeach()
# The display-server host finds the library where the install puts it.
if(TARGET demoLibraryHost)
  set_target_properties(demoLibraryHost PROPERTIES INSTALL_RPATH ${VLK_INSTALL_FLARNREC_DIR})
endif()

# What the install copies, built by one target (tools/run builds no more than this).
add_custom_target(vlkInstallables)
add_dependencies(vlkInstallables seatWarden seatKeeper flarnProxy packetFerry vlkFlarnRec
                 vlkX264Ext shareTray supportCtl vlkmem_drv pamvlksetenv cups-vlk)
foreach(optional vlkdmGreeter demoAgent demoHost demoLibraryHost demoView demoRecorder)
  if(TARGET ${optional})
    add_dependencies(vlkInstallables ${optional})
  endif()
endforeach()
