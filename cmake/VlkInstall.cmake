# Where `cmake --install` puts each deliverable: the paths the programs look for one another at,
# and the directories of the platform programs that load the modules (Xorg, PAM, CUPS, D-Bus).
# Configuration lands under /etc and the agent's tree under /usr/lib/velkor whatever the prefix;
# what lies under the prefix (supportCtl, the headers, the pkg-config file) follows the prefix of
# the install run (`cmake --install build --prefix /usr`). DESTDIR is honoured throughout.
# Component "agent" holds the deliverables, "demo" the stand-ins of the outside programs
# (demoAgent and the programs it runs) that tools/run drives; any other component is refused.

include(GNUInstallDirs)

set(VLK_INSTALL_COMPONENTS agent demo)
install(CODE "include(\"${CMAKE_SOURCE_DIR}/cmake/VlkInstallSteps.cmake\")
vlk_check_component(\"${VLK_INSTALL_COMPONENTS}\")" ALL_COMPONENTS)

set(VLK_INSTALL_ORBAGENT_DIR /usr/lib/velkor/orbagent)
set(VLK_INSTALL_SEATWARDEN_DIR ${VLK_INSTALL_ORBAGENT_DIR}/SeatWarden)
set(VLK_INSTALL_FLARNSERVER_DIR ${VLK_INSTALL_ORBAGENT_DIR}/VelkorFlarnServer)
set(VLK_INSTALL_SCRIPT_DIR ${VLK_INSTALL_ORBAGENT_DIR}/bin)
set(VLK_INSTALL_FLARNREC_DIR ${VLK_INSTALL_FLARNSERVER_DIR})
set(VLK_INSTALL_DEMO_DIR /usr/lib/velkor/demo)
set(VLK_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/velkor)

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

# The library (libvlkFlarnRec.so.N, with the .so link), the H.264 extension it loads from beside
# itself, its headers and pkg-config file.
set_target_properties(vlkFlarnRec PROPERTIES VERSION ${PROJECT_VERSION}
                                             SOVERSION ${PROJECT_VERSION_MAJOR})
install(TARGETS vlkFlarnRec LIBRARY DESTINATION ${VLK_INSTALL_FLARNREC_DIR} COMPONENT agent)
install(FILES $<TARGET_FILE:vlkX264Ext> DESTINATION ${VLK_INSTALL_FLARNREC_DIR} COMPONENT agent)
install(DIRECTORY lib/public/ DESTINATION ${VLK_INSTALL_INCLUDEDIR} COMPONENT agent
        FILES_MATCHING PATTERN "*.h")
install(CODE "vlk_install_pkgconfig(\"${CMAKE_SOURCE_DIR}/packaging/vlkFlarnRec.pc.in\"
  \"${PROJECT_VERSION}\" \"${CMAKE_INSTALL_LIBDIR}\" \"${VLK_INSTALL_INCLUDEDIR}\"
  \"${VLK_INSTALL_FLARNREC_DIR}\" \"${CMAKE_BINARY_DIR}/packaging\")" COMPONENT agent)

# The collaboration tray, started in the user's session; the support client for administrators.
install(TARGETS shareTray RUNTIME DESTINATION ${VLK_INSTALL_SCRIPT_DIR} COMPONENT agent)
install(TARGETS supportCtl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT agent)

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

# Settings and PAM services are the administrator's once installed: each lands only where no
# file is yet, and a reinstall keeps what is there. The shipped settings also land beside them as
# <name>.default, replaced by every install (PAM would take such a file in /etc/pam.d for a
# service of its own, so the services have none).
function(vlk_install_kept source destination)
  get_filename_component(name ${source} NAME)
  install(CODE "vlk_install_if_absent(\"${source}\" \"${destination}\" \"${name}\")"
          COMPONENT agent)
endfunction()
foreach(setting config orbagent-config.txt orbagent-custom.conf xserver.conf)
  set(shipped ${CMAKE_SOURCE_DIR}/packaging/etc/velkor/${setting})
  install(FILES ${shipped} DESTINATION /etc/velkor RENAME ${setting}.default COMPONENT agent)
  vlk_install_kept(${shipped} /etc/velkor)
endforeach()

# The PAM services the session launcher opens, one stack for each from one template.
set(VLK_PAM_AUTH "@include common-auth")
set(VLK_PAM_SERVICE gdm-password)
set(VLK_PAM_PURPOSE "logins with a user name and password (smart-card PINs too, where the")
string(APPEND VLK_PAM_PURPOSE "\n# distribution has no smart-card service)")
configure_file(packaging/pam/login.pam.in packaging/pam/gdm-password @ONLY)
set(VLK_PAM_SERVICE gdm-vlkcred)
set(VLK_PAM_PURPOSE "single sign-on with the credentials the agent hands over")
configure_file(packaging/pam/login.pam.in packaging/pam/gdm-vlkcred @ONLY)
set(VLK_PAM_SERVICE gdm-smartcard)
set(VLK_PAM_PURPOSE "smart-card logins (the card's user and PIN) on distributions that keep")
string(APPEND VLK_PAM_PURPOSE "\n# a service of their own for them")
set(VLK_PAM_AUTH "# The site's smart-card module goes here, before the common stack.\n${VLK_PAM_AUTH}")
configure_file(packaging/pam/login.pam.in packaging/pam/gdm-smartcard @ONLY)
foreach(service gdm-password gdm-vlkcred gdm-smartcard)
  vlk_install_kept(${CMAKE_BINARY_DIR}/packaging/pam/${service} /etc/pam.d)
endforeach()

# The service accounts and the folders the programs need before they start, the platform's way.
# An install into the running system (no DESTDIR) applies them at once, as a package does.
pkg_get_variable(VLK_SYSUSERS_DIR systemd sysusersdir)
pkg_get_variable(VLK_TMPFILES_DIR systemd tmpfilesdir)
if(NOT VLK_SYSUSERS_DIR OR NOT VLK_TMPFILES_DIR)
  message(FATAL_ERROR "pkg-config names no sysusers.d or tmpfiles.d directory (package systemd)")
endif()
install(FILES packaging/system/velkor-sysusers.conf DESTINATION ${VLK_SYSUSERS_DIR}
        RENAME velkor.conf COMPONENT agent)
install(FILES packaging/system/velkor-tmpfiles.conf DESTINATION ${VLK_TMPFILES_DIR}
        RENAME velkor.conf COMPONENT agent)
install(CODE "vlk_apply_system_files(\"${VLK_SYSUSERS_DIR}/velkor.conf\"
  \"${VLK_TMPFILES_DIR}/velkor.conf\")" COMPONENT agent)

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
