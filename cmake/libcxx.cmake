# What a build against libc++ needs in place of the Debian libraries, which are built against
# libstdc++: Boost.JSON and Boost.URL compiled from their sources, GoogleTest built from source,
# and the standard headers that libc++ 16 still lacks.

add_compile_options(-stdlib=libc++)
add_link_options(-stdlib=libc++)
# libc++ marks its own std::mutex and std::lock_guard for the lock checks, too.
add_compile_definitions(_LIBCPP_ENABLE_THREAD_SAFETY_ANNOTATIONS)
include_directories(SYSTEM ${CMAKE_CURRENT_LIST_DIR}/libcxx/include)
# The same for a compiler run of its own (the lock check tests).
set(PLANOMAT_LIBCXX_FLAGS -stdlib=libc++ -isystem ${CMAKE_CURRENT_LIST_DIR}/libcxx/include)

find_package(Boost 1.81.0 CONFIG REQUIRED)
add_library(planomat_boost_libraries STATIC ${CMAKE_CURRENT_LIST_DIR}/libcxx/boost_libraries.cpp)
target_link_libraries(planomat_boost_libraries PUBLIC Boost::headers)
add_library(Boost::json ALIAS planomat_boost_libraries)
add_library(Boost::url ALIAS planomat_boost_libraries)

if(PLANOMAT_TESTS)
  set(PLANOMAT_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest source folder")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(${PLANOMAT_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL
                   SYSTEM)
  if(NOT TARGET GTest::gtest)
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
endif()
