cmake_minimum_required(VERSION 3.25)
# Writes the manifest source: line 1 the version, line 2 the commit id of the checkout the
# build comes from (empty when the sources are not a git checkout of their own or git is
# missing). Run in script mode with SOURCE_DIR, VERSION and OUTPUT set.
set(revision "")
find_program(GIT_PROGRAM git)
if(GIT_PROGRAM)
  execute_process(COMMAND ${GIT_PROGRAM} -C ${SOURCE_DIR} rev-parse --show-toplevel
    OUTPUT_VARIABLE top RESULT_VARIABLE top_rc
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  # Sources unpacked inside some other repository must not take that repository's commit.
  file(REAL_PATH "${SOURCE_DIR}" source_real)
  if(top_rc EQUAL 0 AND NOT top STREQUAL "")
    file(REAL_PATH "${top}" top_real)
  else()
    set(top_real "")
  endif()
  if(top_real STREQUAL source_real)
    execute_process(COMMAND ${GIT_PROGRAM} -C ${SOURCE_DIR} rev-parse HEAD
      OUTPUT_VARIABLE head RESULT_VARIABLE head_rc
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(head_rc EQUAL 0 AND head MATCHES "^[0-9a-f]+$")
      set(revision "${head}")
    endif()
  endif()
endif()
file(CONFIGURE OUTPUT "${OUTPUT}" CONTENT "// Written at build time by write_manifest.cmake.
#include \"pkg/manifest/manifest.h\"

namespace agent::manifest {

extern const std::string_view Manifest = \"@VERSION@\\n@revision@\\n\";

}  // namespace agent::manifest
" @ONLY)
