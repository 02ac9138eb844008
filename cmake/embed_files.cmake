# Writes a C++ source that holds files as bytes, in a table of
# {path, bytes} records. Run with cmake -P:
#   -DSOURCE_DIR=<dir the paths are relative to> -DOUTPUT=<file.cpp>
#   -DORIGIN=<what the generated comment names> -DHEADER=<include>
#   -DNAMESPACE=<namespace> -DTYPE=<record> -DFUNCTION=<accessor>
#   -DPREFIX=<array name prefix> -DTABLE=<table name>
# and either
#   -DGLOB=<pattern below SOURCE_DIR>: every match, sorted by path; or
#   -DFILES=<paths joined by "|">: these, in this order; a missing one fails;
#   with -DTITLES=<one text per file joined by "|"> each record holds its
#   title between path and bytes.
foreach(var SOURCE_DIR OUTPUT ORIGIN HEADER NAMESPACE TYPE FUNCTION PREFIX TABLE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed_files.cmake: ${var} is not set")
  endif()
endforeach()

if(DEFINED FILES)
  string(REPLACE "|" ";" files "${FILES}")
  if(DEFINED TITLES)
    string(REPLACE "|" ";" titles "${TITLES}")
    list(LENGTH files fileCount)
    list(LENGTH titles titleCount)
    if(NOT fileCount EQUAL titleCount)
      message(FATAL_ERROR "embed_files.cmake: ${fileCount} files but ${titleCount} titles")
    endif()
  endif()
  foreach(rel IN LISTS files)
    if(NOT EXISTS ${SOURCE_DIR}/${rel})
      message(FATAL_ERROR "embed_files.cmake: ${SOURCE_DIR}/${rel} is missing")
    endif()
  endforeach()
else()
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/${GLOB})
  list(SORT files)
endif()

set(body "// Generated at build time from ${ORIGIN}; do not edit.\n")
string(APPEND body "#include \"${HEADER}\"\n\nnamespace ${NAMESPACE} {\nnamespace {\n\n")
set(entries "")
set(i 0)
foreach(rel IN LISTS files)
  file(READ ${SOURCE_DIR}/${rel} hex HEX)
  string(LENGTH "${hex}" hexLength)
  math(EXPR size "${hexLength} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  # A file of no bytes still needs an array of one element.
  string(APPEND body "constexpr char ${PREFIX}${i}[] = {${bytes} 0};\n")
  set(title "")
  if(DEFINED titles)
    list(GET titles ${i} text)
    string(REPLACE "\\" "\\\\" text "${text}")
    string(REPLACE "\"" "\\\"" text "${text}")
    set(title " \"${text}\",")
  endif()
  string(APPEND entries "    {\"${rel}\",${title} {${PREFIX}${i}, ${size}}},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND body "\nconstexpr ${TYPE} ${TABLE}[] = {\n${entries}};\n\n}  // namespace\n\n")
string(APPEND body "std::span<const ${TYPE}> ${FUNCTION}() { return ${TABLE}; }\n\n")
string(APPEND body "}  // namespace ${NAMESPACE}\n")
file(WRITE ${OUTPUT}.tmp "${body}")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
