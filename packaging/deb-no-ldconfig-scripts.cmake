# Run by CPack once the packages are made (CPACK_POST_BUILD_SCRIPTS).
#
# CPack gives a package that holds a shared object in /usr/lib a postinst
# and a postrm that call ldconfig. Debian runs ldconfig through dpkg's
# trigger instead, which the runtime package activates (its triggers
# file), and maintainer scripts must not call it. This rebuilds that
# package without the two scripts; it stops if they ever do more than
# call ldconfig.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name ${deb} NAME)
  if(NOT name MATCHES "^${CPACK_HXNBDMIG_TRIGGERED_PACKAGE}_")
    continue()
  endif()
  set(tree ${deb}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb -R ${deb} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  foreach(script postinst postrm)
    set(path ${tree}/DEBIAN/${script})
    if(EXISTS ${path})
      file(STRINGS ${path} lines)
      foreach(line IN LISTS lines)
        if(NOT line MATCHES "^(#!/bin/sh|set -e|if \\[ \"\\$1\" = \"(configure|remove)\" \\]; then|[ \t]*ldconfig|fi|)$")
          message(FATAL_ERROR "${name}: the ${script} that CPack wrote does "
            "more than call ldconfig ('${line}'); see ${CMAKE_CURRENT_LIST_FILE}")
        endif()
      endforeach()
      file(REMOVE ${path})
    endif()
  endforeach()
  execute_process(COMMAND dpkg-deb --root-owner-group -b ${tree} ${deb}
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
endforeach()
