# Install-time steps of cmake/VlkInstall.cmake, run by `cmake --install` (included from the
# generated install script, so DESTDIR and --prefix are the ones of that run). The functions keep
# the policies of this tree's CMake version, not those of the install script.
cmake_policy(PUSH)
cmake_policy(VERSION 3.25)

# Refuses a --component that names none of the install's components: an empty install that
# reports success would look like a finished one.
function(vlk_check_component known)
  if(CMAKE_INSTALL_COMPONENT AND NOT CMAKE_INSTALL_COMPONENT IN_LIST known)
    string(REPLACE ";" ", " names "${known}")
    message(FATAL_ERROR "unknown install component \"${CMAKE_INSTALL_COMPONENT}\" "
                        "(the components are ${names})")
  endif()
endfunction()

# A file the administrator owns once it is there (settings, PAM services): copied to
# destination/name only when nothing is at that path yet, as a package's conffiles are. It stays
# out of the install manifest, so an uninstall keeps the administrator's file.
function(vlk_install_if_absent source destination name)
  set(target "$ENV{DESTDIR}${destination}/${name}")
  if(EXISTS "${target}" OR IS_SYMLINK "${target}")
    message(STATUS "Keeping: ${target}")
    return()
  endif()
  message(STATUS "Installing: ${target}")
  file(MAKE_DIRECTORY "$ENV{DESTDIR}${destination}")
  file(COPY_FILE "${source}" "${target}.new")
  file(CHMOD "${target}.new" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  # A file that appeared meanwhile is kept; the copy goes either way (a link may stand for it).
  file(RENAME "${target}.new" "${target}" NO_REPLACE RESULT taken)
  file(REMOVE "${target}.new")
  if(taken)
    message(STATUS "Keeping: ${target}")
  endif()
endfunction()

# The library's pkg-config file, written for this run's prefix: the header directory relative
# to the file's own folder (${pcfiledir}), so that the file also serves from a DESTDIR or a moved
# tree; the library's folder and its run-time path are the fixed install directory.
function(vlk_install_pkgconfig template version libdir includedir flarnRecDir scratch)
  foreach(dir libdir includedir)
    if(NOT IS_ABSOLUTE "${${dir}}")
      set(${dir} "${CMAKE_INSTALL_PREFIX}/${${dir}}")
    endif()
  endforeach()
  set(pcdir "${libdir}/pkgconfig")
  file(RELATIVE_PATH VLK_PC_INCLUDEDIR "${pcdir}" "${includedir}")
  set(VLK_PC_FLARNREC_DIR "${flarnRecDir}")
  set(VLK_PC_VERSION "${version}")
  string(RANDOM LENGTH 8 tag)
  set(generated "${scratch}/vlkFlarnRec.pc.${tag}")
  configure_file("${template}" "${generated}" @ONLY)
  file(INSTALL DESTINATION "${pcdir}" TYPE FILE RENAME vlkFlarnRec.pc FILES "${generated}")
  file(REMOVE "${generated}")
  # file(INSTALL) records the file in this function's scope; the manifest is the caller's.
  set(CMAKE_INSTALL_MANIFEST_FILES ${CMAKE_INSTALL_MANIFEST_FILES} PARENT_SCOPE)
endfunction()

# With no DESTDIR the install is the running system's: its service accounts and folders are made
# at once (systemd-sysusers, then systemd-tmpfiles, which needs the accounts), as a package's
# installation does. Into a DESTDIR nothing runs: a system made from it applies the files at boot.
function(vlk_apply_system_files sysusers tmpfiles)
  if(NOT "$ENV{DESTDIR}" STREQUAL "")
    return()
  endif()
  message(STATUS "Applying: ${sysusers}")
  execute_process(COMMAND systemd-sysusers "${sysusers}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "systemd-sysusers ${sysusers} failed: ${status}")
  endif()
  message(STATUS "Applying: ${tmpfiles}")
  execute_process(COMMAND systemd-tmpfiles --create "${tmpfiles}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "systemd-tmpfiles --create ${tmpfiles} failed: ${status}")
  endif()
endfunction()

cmake_policy(POP)
