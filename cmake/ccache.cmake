# Compiles through ccache when it is installed, set up so that a build in any
# clone of the project on a machine reuses what another clone compiled:
# - the base directory is the checkout's root, so absolute paths in compile
#   commands (sources, include folders) are hashed relative to it, and the
#   build folder's own path is not hashed;
# - precompiled headers are cacheable: with -fpch-preprocess the preprocessed
#   source names the .gch it uses (ccache hashes that file), and the
#   sloppiness lets ccache trust the header's macros and time stamps.
# The settings travel in the environment of each compile, so they hold whatever
# the user's own ccache configuration says; options they do not name (the
# cache folder, its size, a prefix command) stay the user's.
find_program(CCACHE_PROGRAM ccache)
find_program(ORVANE_ENV_PROGRAM env)
if(CCACHE_PROGRAM AND ORVANE_ENV_PROGRAM)
  set(launcher ${ORVANE_ENV_PROGRAM}
      CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}
      CCACHE_NOHASHDIR=1
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-fpch-preprocess)
  endif()
endif()
