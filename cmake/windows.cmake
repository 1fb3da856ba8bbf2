# The Windows build's libraries, made before the project's warning flags
# apply: none of this is the project's own code.
#
#   Boost       Debian's headers, header-only; Boost.JSON and Boost.URL
#               compiled once through their src.hpp.
#   utf8proc    Debian 12's source package (scripts/utf8proc-source.sh).
#   GoogleTest  the sources Debian's libgtest-dev ships in /usr/src/googletest.
enable_language(C)

# Windows 10 and later; winsock2.h before windows.h, no min/max macros.
add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE)
# One program that needs no DLL beyond Windows' own.
add_link_options(-static)

# A folder holding only a link to Debian's Boost headers, so that no other
# header of the host can stand in for a mingw one.
set(TF_BOOST_INCLUDE ${CMAKE_BINARY_DIR}/boost-include)
file(MAKE_DIRECTORY ${TF_BOOST_INCLUDE})
file(CREATE_LINK /usr/include/boost ${TF_BOOST_INCLUDE}/boost SYMBOLIC)
if(NOT EXISTS ${TF_BOOST_INCLUDE}/boost/version.hpp)
  message(FATAL_ERROR "Boost's headers are missing: scripts/bootstrap.sh --windows")
endif()
# Boost's headers for the tf-boost library and every target that uses Boost.
add_library(tf-boost-headers INTERFACE)
target_include_directories(tf-boost-headers SYSTEM INTERFACE ${TF_BOOST_INCLUDE})
target_link_libraries(tf-boost-headers INTERFACE ws2_32 mswsock)
set(TF_BOOST_HEADERS tf-boost-headers)

# utf8proc, unpacked from Debian's source package into the user's cache.
set(TF_UTF8PROC_SOURCE "" CACHE PATH "Debian 12's utf8proc source (scripts/utf8proc-source.sh prints it)")
if(NOT TF_UTF8PROC_SOURCE)
  execute_process(COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/scripts/utf8proc-source.sh
                  OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "No utf8proc source: scripts/utf8proc-source.sh failed")
  endif()
  set(TF_UTF8PROC_SOURCE ${found} CACHE PATH "Debian 12's utf8proc source (scripts/utf8proc-source.sh prints it)"
      FORCE)
endif()
add_library(utf8proc STATIC ${TF_UTF8PROC_SOURCE}/utf8proc.c)
target_compile_definitions(utf8proc PUBLIC UTF8PROC_STATIC)
target_include_directories(utf8proc SYSTEM INTERFACE ${TF_UTF8PROC_SOURCE})
set(UTF8PROC_LIBRARY utf8proc)
set(UTF8PROC_INCLUDE_DIR ${TF_UTF8PROC_SOURCE})

if(TF_TESTS)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  foreach(lib gtest gtest_main gmock gmock_main)
    if(NOT TARGET GTest::${lib})
      add_library(GTest::${lib} ALIAS ${lib})
    endif()
  endforeach()
endif()

# The program itself: a GUI program, so that started from the Start menu it
# opens no console window; without symbols, as it is shipped, and without a
# link time stamp, so that the same sources give the same file.
function(tf_windows_program target)
  target_link_options(${target} PRIVATE -mwindows -s -Wl,--no-insert-timestamp)
endfunction()
