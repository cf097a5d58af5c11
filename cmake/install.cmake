# What `cmake --install` lays out. On Linux: the program, its manual page (with the version in
# its footer, compressed as Debian ships manual pages), the shell completions and the package
# documents. On Windows: the program in a folder named for its architecture and a README,
# which is the layout of the Windows zip that holds both programs.

# Umask-proof folder permissions, as packages expect them.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

if(WIN32)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(byterange_windows_folder x86)
  else()
    set(byterange_windows_folder x64)
  endif()
  install(TARGETS byterange RUNTIME DESTINATION ${byterange_windows_folder})
  # Notepad of old shows a file with bare line feeds as one long line.
  configure_file(doc/README-windows.txt.in README.txt @ONLY NEWLINE_STYLE CRLF)
  # The licences of the program and of the runtimes linked into it, as in the Linux packages.
  configure_file(doc/copyright COPYRIGHT.txt @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/README.txt ${CMAKE_CURRENT_BINARY_DIR}/COPYRIGHT.txt
    DESTINATION .)
  return()
endif()

include(GNUInstallDirs)
install(TARGETS byterange RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The .comment section holds the compiler versions that the C library's start-up files and the
# C++ runtime bring along: nothing a user of the program needs, and Debian asks for none.
if(CMAKE_OBJCOPY)
  install(CODE "execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/byterange\"
    COMMAND_ERROR_IS_FATAL ANY)")
endif()

# Compressed with -n, so that the same page always gives the same bytes.
find_program(BYTERANGE_GZIP gzip)
# byterange_install_document(SOURCE NAME DESTINATION): configures SOURCE into the build folder
# as NAME, compresses it where gzip is there, and installs it into DESTINATION.
function(byterange_install_document source name destination)
  set(configured ${CMAKE_CURRENT_BINARY_DIR}/${name})
  configure_file(${source} ${configured} @ONLY)
  if(BYTERANGE_GZIP)
    execute_process(COMMAND ${BYTERANGE_GZIP} -9 -n -c
      INPUT_FILE ${configured} OUTPUT_FILE ${configured}.gz COMMAND_ERROR_IS_FATAL ANY)
    set(configured ${configured}.gz)
  endif()
  install(FILES ${configured} DESTINATION ${destination})
endfunction()

byterange_install_document(doc/byterange.1.in byterange.1 ${CMAKE_INSTALL_MANDIR}/man1)
byterange_install_document(doc/changelog.in changelog ${CMAKE_INSTALL_DOCDIR})
install(FILES doc/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Where each shell looks for the completions of packaged commands under the prefix.
install(FILES completion/byterange.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME byterange)
install(FILES completion/_byterange DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES completion/byterange.fish DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
