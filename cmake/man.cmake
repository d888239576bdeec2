# Manual pages, written in scdoc's markup (Debian: scdoc) and rendered at build time.
#
#   nodra_add_man_pages(<target> COMPONENT <component> PAGES <name>.<section>.scd...)
#
# Each page is first configured (@PROJECT_VERSION@ and the like), then rendered to
# <binary dir>/man/man<section>/<name>.<section>, which <target> builds with the default target,
# and installed under ${CMAKE_INSTALL_MANDIR}/man<section> in <component>. The section comes from
# the file name, so one call may take pages of several sections. The Debian packages compress
# them (cmake/package/compress-man-pages.cmake). Without scdoc there is a warning and no pages.
#
# Run as a script (cmake -P) it renders one page: -DSCDOC=... -DINPUT=... -DOUTPUT=...

if(CMAKE_SCRIPT_MODE_FILE)
  get_filename_component(directory ${OUTPUT} DIRECTORY)
  file(MAKE_DIRECTORY ${directory})
  execute_process(COMMAND ${SCDOC} INPUT_FILE ${INPUT} OUTPUT_FILE ${OUTPUT}
    RESULT_VARIABLE status ERROR_VARIABLE error)
  if(NOT status EQUAL 0)
    file(REMOVE ${OUTPUT})
    message(FATAL_ERROR "scdoc could not render ${INPUT}: ${error}")
  endif()
  return()
endif()

include(GNUInstallDirs)
set(NODRA_MAN_SCRIPT ${CMAKE_CURRENT_LIST_FILE})
find_program(NODRA_SCDOC scdoc)

function(nodra_add_man_pages target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "COMPONENT" "PAGES")
  if(NOT arg_COMPONENT OR NOT arg_PAGES OR arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "nodra_add_man_pages(<target> COMPONENT <component> PAGES <pages>...)")
  endif()
  if(NOT NODRA_SCDOC)
    message(WARNING "scdoc not found (apt-get install scdoc): the pages of ${target} are not built")
    return()
  endif()
  set(rendered)
  foreach(source IN LISTS arg_PAGES)
    get_filename_component(source ${source} ABSOLUTE)
    get_filename_component(file ${source} NAME)
    if(NOT file MATCHES "^(.+)\\.([1-9])\\.scd$")
      message(FATAL_ERROR "${source}: a page's file is named <name>.<section>.scd")
    endif()
    set(section ${CMAKE_MATCH_2})
    set(configured ${CMAKE_CURRENT_BINARY_DIR}/man-source/${file})
    set(page ${CMAKE_CURRENT_BINARY_DIR}/man/man${section}/${CMAKE_MATCH_1}.${section})
    configure_file(${source} ${configured} @ONLY)
    add_custom_command(OUTPUT ${page}
      COMMAND ${CMAKE_COMMAND} -DSCDOC=${NODRA_SCDOC} -DINPUT=${configured} -DOUTPUT=${page}
        -P ${NODRA_MAN_SCRIPT}
      DEPENDS ${configured} ${NODRA_MAN_SCRIPT}
      COMMENT "Rendering the man page ${file}" VERBATIM)
    install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
      COMPONENT ${arg_COMPONENT})
    list(APPEND rendered ${page})
  endforeach()
  add_custom_target(${target} ALL DEPENDS ${rendered})
endfunction()
