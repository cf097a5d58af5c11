# Run by cpack before it makes a package: the .deb needs dpkg-shlibdeps (dpkg-dev) to name the
# C library version it depends on, and file to find the programs to ask about. Without them
# CPack would make a .deb with no dependency at all, which installs where it cannot run; so
# their absence stops the package step here, with the packages that bring them.

if(CPACK_GENERATOR STREQUAL "DEB")
  set(byterange_missing_tools "")
  foreach(tool dpkg-shlibdeps file)
    find_program(byterange_tool_${tool} ${tool})
    if(NOT byterange_tool_${tool})
      list(APPEND byterange_missing_tools ${tool})
    endif()
  endforeach()
  if(byterange_missing_tools)
    list(JOIN byterange_missing_tools " and " byterange_missing_tools)
    message(FATAL_ERROR "Cannot make the .deb: ${byterange_missing_tools} not found "
      "(apt-get install dpkg-dev file). dpkg-shlibdeps names the C library version that the "
      "package depends on, and file finds the programs to ask it about.")
  endif()
endif()
