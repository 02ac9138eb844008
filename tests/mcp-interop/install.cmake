# Puts the client project into the build tree and installs its locked
# dependencies there with `npm ci`, once per lock file.
foreach(file package.json package-lock.json interop.mjs)
  configure_file(${SRC}/${file} ${WORK}/${file} COPYONLY)
endforeach()
set(stamp ${WORK}/node_modules/.corvi-lock)
if(EXISTS ${stamp})
  file(SHA256 ${stamp} have)
  file(SHA256 ${SRC}/package-lock.json want)
  if(have STREQUAL want)
    return()
  endif()
endif()
execute_process(COMMAND ${NPM} ci --no-audit --no-fund --ignore-scripts WORKING_DIRECTORY ${WORK}
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "npm ci failed (${status})")
endif()
configure_file(${SRC}/package-lock.json ${stamp} COPYONLY)
