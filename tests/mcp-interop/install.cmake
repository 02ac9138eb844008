# Puts the client project into the build tree and installs its locked
# dependencies there with `npm ci` from the npm registry, once per lock
# file. Where the registry cannot be reached, or cannot be trusted (its
# certificate fails npm's check, as behind a proxy whose authority this
# machine does not hold), the install is skipped (the test's
# SKIP_REGULAR_EXPRESSION matches the "SKIPPED:" line) and leaves
# npm-unreachable.txt saying so, which alone lets the interoperability test
# skip for a missing client; any other failure fails.
foreach(file package.json package-lock.json interop.mjs)
  configure_file(${SRC}/${file} ${WORK}/${file} COPYONLY)
endforeach()
# A note from an earlier run would excuse a client this run should have.
set(note ${WORK}/npm-unreachable.txt)
file(REMOVE ${note})
set(stamp ${WORK}/node_modules/.corvi-lock)
if(EXISTS ${stamp})
  file(SHA256 ${stamp} have)
  file(SHA256 ${SRC}/package-lock.json want)
  if(have STREQUAL want)
    return()
  endif()
endif()
# One quick try first, so that a machine without network access is told at
# once rather than after npm's retries.
execute_process(COMMAND ${NPM} ping --fetch-retries=0 --fetch-timeout=30000 WORKING_DIRECTORY ${WORK}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
set(unreachable "ENOTFOUND|EAI_AGAIN|ECONNREFUSED|ECONNRESET|ETIMEDOUT|ENETUNREACH|EHOSTUNREACH|ENETDOWN|ESOCKETTIMEDOUT")
# Node's codes for a certificate its check refuses: a registry no request
# can use, whatever the network does.
string(CONCAT untrusted "SELF_SIGNED_CERT_IN_CHAIN|DEPTH_ZERO_SELF_SIGNED_CERT|UNABLE_TO_[A-Z_]+|CERT_[A-Z_]+|INVALID_CA|"
       "PATH_LENGTH_EXCEEDED|INVALID_PURPOSE|HOSTNAME_MISMATCH|ERR_TLS_CERT_ALTNAME_INVALID")
if(NOT status EQUAL 0 AND out MATCHES "(${unreachable})")
  set(code ${CMAKE_MATCH_1})
  set(failed reached)
elseif(NOT status EQUAL 0 AND out MATCHES "code (${untrusted})")
  # npm's reason says which check failed ("self-signed certificate in certificate chain").
  set(code ${CMAKE_MATCH_1})
  if(out MATCHES "reason: ([^\n]*)")
    string(APPEND code ": ${CMAKE_MATCH_1}")
  endif()
  set(failed trusted)
endif()
if(DEFINED failed)
  string(REGEX MATCH "PING ([^\n]*)" ping "${out}")
  file(WRITE ${note} "the npm registry ${CMAKE_MATCH_1} could not be ${failed} (${code}) at install time\n")
  message("SKIPPED: the npm registry ${CMAKE_MATCH_1} cannot be ${failed} (${code}); the MCP client "
          "library is not installed and the client interoperability test is skipped")
  return()
endif()
execute_process(COMMAND ${NPM} ci --no-audit --no-fund --ignore-scripts WORKING_DIRECTORY ${WORK}
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "npm ci failed (${status})")
endif()
configure_file(${SRC}/package-lock.json ${stamp} COPYONLY)
