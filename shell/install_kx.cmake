# Runs at install time, after kx is copied: writes a complete TROVEK.INI
# beside it (an existing one is kept), restamps its settings record with the
# same temporary-file location and log file, and creates the log file
# writable by its group (temporary files go to a location every user can
# write).
# In: KRX_STAMP, KRX_BINDIR, KRX_INSTALL_TEMP, KRX_INSTALL_LOG (may be empty).

if(IS_ABSOLUTE "${KRX_BINDIR}")
  set(bindir "${KRX_BINDIR}")
else()
  set(bindir "${CMAKE_INSTALL_PREFIX}/${KRX_BINDIR}")
endif()
set(log "${KRX_INSTALL_LOG}")
if(log STREQUAL "")
  set(log "${CMAKE_INSTALL_PREFIX}/var/log/karvex/KRXERROR.LOG")
endif()

# DOS form of an absolute host path: drive C: is the host root.
function(krx_dos_path out host)
  string(REPLACE "/" "\\" dos "${host}")
  string(TOUPPER "${dos}" dos)
  set(${out} "C:${dos}" PARENT_SCOPE)
endfunction()
krx_dos_path(dos_temp "${KRX_INSTALL_TEMP}")
krx_dos_path(dos_log "${log}")

set(kx "$ENV{DESTDIR}${bindir}/kx")
execute_process(COMMAND "${KRX_STAMP}" --restamp --temp "${dos_temp}" --log "${dos_log}" "${kx}"
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "restamping ${kx} failed")
endif()

set(log_file "$ENV{DESTDIR}${log}")
get_filename_component(log_dir "${log_file}" DIRECTORY)
file(MAKE_DIRECTORY "${log_dir}")
if(NOT EXISTS "${log_file}")
  file(TOUCH "${log_file}")
endif()
# Every run appends to the log: it is writable by its group, not by every
# user. The group is "karvex" where the system has one (its members are the
# users who may log), else "users", the group of ordinary users (Debian's
# adduser puts new users in it). An installer who may not give the file that
# group (not root, not a member) leaves it the installer's own.
set(log_group "")
foreach(group karvex users)
  execute_process(COMMAND getent group ${group} RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(rc EQUAL 0)
    execute_process(COMMAND chgrp ${group} "${log_file}" RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
    if(rc EQUAL 0)
      set(log_group ${group})
    endif()
    break()
  endif()
endforeach()
if(log_group STREQUAL "")
  message(STATUS "Installing: ${log_file} (writable by the installer's group)")
else()
  message(STATUS "Installing: ${log_file} (writable by group ${log_group})")
endif()
file(CHMOD "${log_file}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ GROUP_WRITE WORLD_READ)

# An existing TROVEK.INI holds the users' settings: an upgrade keeps it.
set(ini "$ENV{DESTDIR}${bindir}/TROVEK.INI")
if(EXISTS "${ini}")
  message(STATUS "Keeping: ${ini}")
  return()
endif()
message(STATUS "Installing: ${ini}")
file(WRITE "${ini}"
"[VARIOUS]
   TEMPORARY-FILES = ${dos_temp}
[KRX-SYSTEM-OPTIONS]
   LOGFILE = ${dos_log}
   VIDEO = COLOR
   SWAPPING = ON
   EMS = 4.0+
   XMS = ON
   386+FEATURES = ON
   ADVANCED-NETWORKING = ON
[KRX-GENERAL-OPTIONS]
   COMPRESSION = NORMAL
   OPERATION = BASIC
   RELIABILITY = DETECT
   AUTO-CONVERSION = OFF
   CONVERT-VIRUS-SCAN = OFF
   SMART-SKIPPING = ON
   OUTPUT-INFORMATION = NORMAL
   SHOW-BANNERS = ASK
   STORE-OS/2-EAS = OFF
   STORE-SYSHID-FILES = ASK
")
file(CHMOD "${ini}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

