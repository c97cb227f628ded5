# Third-party libraries: Boost (Asio, Beast, URL), OpenSSL, utf8proc, threads.
find_package(Threads REQUIRED)
if(WIN32)
  set(OPENSSL_USE_STATIC_LIBS ON)
elseif(LANBEAM_STATIC_RUNTIME AND NOT MSVC)
  set(OPENSSL_USE_STATIC_LIBS ON)
  add_link_options(-static-libstdc++ -static-libgcc)
  # Packed relative relocations: the start-up relocation table of a
  # position-independent program with OpenSSL inside shrinks from about
  # 570 KB, read at every start, to a few KB.
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" LANBEAM_HAVE_PACKED_RELOCS)
  if(LANBEAM_HAVE_PACKED_RELOCS)
    add_link_options(-Wl,-z,pack-relative-relocs)
  endif()
  # Unused functions of our code, Boost and the C++ library stay out of the
  # program: about 0.5 MB less code mapped in at rest.
  add_compile_options(-ffunction-sections -fdata-sections)
  add_link_options(-Wl,--gc-sections)
endif()
find_package(OpenSSL 3 REQUIRED)
# Debian's Boost 1.81 is the one every test runs against; a native MSVC
# build takes the Boost that vcpkg provides.
if(MSVC)
  find_package(Boost 1.81 REQUIRED)
else()
  find_package(Boost 1.81 EXACT REQUIRED)
endif()

# utf8proc: pkg-config on Debian; a plain find elsewhere (vcpkg, mingw prefix).
find_path(UTF8PROC_INCLUDE_DIR utf8proc.h REQUIRED)
find_library(UTF8PROC_LIBRARY NAMES utf8proc utf8proc_static REQUIRED)
add_library(utf8proc::utf8proc UNKNOWN IMPORTED)
set_target_properties(utf8proc::utf8proc PROPERTIES
  IMPORTED_LOCATION "${UTF8PROC_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${UTF8PROC_INCLUDE_DIR}")
if(WIN32)
  set_property(TARGET utf8proc::utf8proc APPEND PROPERTY
    INTERFACE_COMPILE_DEFINITIONS UTF8PROC_STATIC)
endif()
