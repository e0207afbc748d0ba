# What the Windows cross build needs in place of the Linux packages: Boost used header-only,
# GoogleTest built from source, and a header folder that the case-sensitive build host needs.

# Windows 10 is the oldest system served; the rest keeps windows.h small and its macros out of
# the way of std::min and std::max.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)

# The main thread gets 8 MiB of stack, as on Linux, not the linker's 2 MiB: the configuration
# reader recurses once per nesting level and takes 10,000 levels.
add_link_options(-Wl,--stack,8388608)

set(PLANOMAT_WINDOWS_INCLUDE ${CMAKE_BINARY_DIR}/windows-include)
file(MAKE_DIRECTORY ${PLANOMAT_WINDOWS_INCLUDE})

# Boost.Process, which the start-up tests use, names the Windows SDK header "Windows.h"; the
# MinGW headers are lower case, which a case-sensitive file system does not match.
file(CREATE_LINK /usr/${PLANOMAT_MINGW_PREFIX}/include/windows.h
     ${PLANOMAT_WINDOWS_INCLUDE}/Windows.h SYMBOLIC)

# Boost's headers without the rest of the host's /usr/include, whose C library headers would
# shadow MinGW's.
set(PLANOMAT_BOOST_ROOT /usr/include/boost CACHE PATH "Boost 1.81 header folder")
file(CREATE_LINK ${PLANOMAT_BOOST_ROOT} ${PLANOMAT_WINDOWS_INCLUDE}/boost SYMBOLIC)

add_library(planomat_boost_headers INTERFACE)
target_include_directories(planomat_boost_headers SYSTEM INTERFACE ${PLANOMAT_WINDOWS_INCLUDE})
target_link_libraries(planomat_boost_headers INTERFACE ws2_32 mswsock bcrypt)
add_library(Boost::headers ALIAS planomat_boost_headers)

# Boost.JSON and Boost.URL compiled into the program from their sources.
add_library(planomat_boost_libraries STATIC src/platform/boost_libraries_windows.cpp)
target_link_libraries(planomat_boost_libraries PUBLIC planomat_boost_headers)
add_library(Boost::json ALIAS planomat_boost_libraries)
add_library(Boost::url ALIAS planomat_boost_libraries)

if(PLANOMAT_TESTS)
  set(PLANOMAT_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest source folder")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(${PLANOMAT_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL
                   SYSTEM)
  # Newer GoogleTest releases name their targets GTest::gtest themselves.
  if(NOT TARGET GTest::gtest)
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
endif()
