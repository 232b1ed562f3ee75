cmake_minimum_required(VERSION 3.25)
# One-way layering: core sees only its own headers, the sandbox sees only its own and
# core's and links nothing of the client, and the transfer units include nothing of the
# client's face or what is built on it. Run as
#   cmake -DSOURCE_DIR=... -DCOMPILE_COMMANDS=... -DSANDBOX_LINKS=a;b;... -P layering.cmake
# and fails with one line per breach.
set(core "${SOURCE_DIR}/src/storage/core")
set(sandbox "${SOURCE_DIR}/src/sandbox")
set(breaches "")

# Every quoted include of a room's files must name a header of the rooms it may see.
function(check_includes room)
  set(allowed ${ARGN})
  file(GLOB sources "${room}/*.cpp" "${room}/*.h")
  foreach(source IN LISTS sources)
    file(STRINGS "${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" header "${line}")
      set(found FALSE)
      foreach(dir IN LISTS allowed)
        if(EXISTS "${dir}/${header}")
          set(found TRUE)
        endif()
      endforeach()
      if(NOT found)
        list(JOIN allowed " or " where)
        list(APPEND breaches "${source} includes \"${header}\", which is not in ${where}")
      endif()
    endforeach()
  endforeach()
  set(breaches "${breaches}" PARENT_SCOPE)
endfunction()
check_includes("${core}" "${core}")
check_includes("${sandbox}" "${sandbox}" "${core}")

# The transfer units and the manage request take an account, options and events: none of
# their files includes the client's face, nor the bucket operations, sync or the runner
# built on it.
set(storage "${SOURCE_DIR}/src/storage")
set(above storageUtils.h bucketOps.h sync.h transfers.h)
foreach(unit IN ITEMS transfers/blockUpload.cpp transfers/download.cpp transfers/namedUpload.cpp
                      transfers/rangedDownload.cpp manage.cpp include/account.h include/blockUpload.h
                      include/download.h include/manage.h include/namedUpload.h include/rangedDownload.h
                      include/transferEvents.h)
  file(STRINGS "${storage}/${unit}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" header "${line}")
    if(header IN_LIST above)
      list(APPEND breaches "${storage}/${unit} includes \"${header}\", which is built on the transfer units")
    endif()
  endforeach()
endforeach()

# The build gives core's and the sandbox's sources no include path of the client's.
file(READ "${COMPILE_COMMANDS}" commands)
string(JSON count LENGTH "${commands}")
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  string(JSON file GET "${commands}" ${i} file)
  string(JSON command GET "${commands}" ${i} command)
  if(file MATCHES "^${core}/")
    set(allowed "${core}")
  elseif(file MATCHES "^${sandbox}/")
    set(allowed "${sandbox};${core}")
  else()
    continue()
  endif()
  string(REGEX MATCHALL "(^| )-I[^ ]+" paths "${command}")
  foreach(path IN LISTS paths)
    string(REGEX REPLACE "^ ?-I" "" path "${path}")
    # Qt's moc directory, empty for these sources, comes with every target of the build.
    if(NOT path IN_LIST allowed AND NOT path MATCHES "_autogen/include$")
      list(APPEND breaches "${file} is compiled with -I${path}")
    endif()
  endforeach()
endforeach()

foreach(library IN LISTS SANDBOX_LINKS)
  if(library MATCHES "^(bucketdesk::)?storage$")
    list(APPEND breaches "the sandbox links the client library (${library})")
  endif()
endforeach()

if(breaches)
  list(JOIN breaches "\n" text)
  message(FATAL_ERROR "${text}")
endif()
message(STATUS "layering holds")
