# What `cmake --install` puts in place. Debian's ftools-fv already ships /usr/bin/fv, so the
# lister is installed as delvix-fv (it stays fv in the build directory). A Release build
# installs stripped programs, as --strip does for any build.
include(GNUInstallDirs)
set(DELVIX_LISTER_NAME delvix-fv)
install(CODE "if(CMAKE_INSTALL_CONFIG_NAME MATCHES \"^(Release|MinSizeRel)$\")
  set(CMAKE_INSTALL_DO_STRIP TRUE)
endif()")
install(TARGETS delvix RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(PROGRAMS $<TARGET_FILE:fv> DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME ${DELVIX_LISTER_NAME})
# install(PROGRAMS) is never stripped by CMake itself.
install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_STRIP}\" \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${DELVIX_LISTER_NAME}\"
                  RESULT_VARIABLE stripped)
  if(NOT stripped EQUAL 0)
    message(FATAL_ERROR \"cannot strip ${DELVIX_LISTER_NAME}\")
  endif()
endif()")
install(FILES man/delvix.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES man/fv.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 RENAME ${DELVIX_LISTER_NAME}.1)
install(FILES completion/delvix completion/${DELVIX_LISTER_NAME}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

# The man pages' headers and the Debian changelog show the version of project().
foreach(page man/delvix.1 man/fv.1)
  file(STRINGS ${CMAKE_SOURCE_DIR}/${page} header REGEX "^\\.TH ")
  if(NOT header MATCHES "\"delvix ${PROJECT_VERSION}\"")
    message(FATAL_ERROR "${page}: the .TH header does not show \"delvix ${PROJECT_VERSION}\"")
  endif()
endforeach()
file(STRINGS ${CMAKE_SOURCE_DIR}/debian/changelog entry LIMIT_COUNT 1)
if(NOT entry MATCHES "^delvix \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "debian/changelog: its first entry is not version ${PROJECT_VERSION}")
endif()
