# Every external library the tree uses, found once, here. Each find is REQUIRED:
# a missing library stops the configure step with its name instead of
# silently building less. Packages link the imported targets below; a target is
# PUBLIC only where the package's own headers include the library's headers.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

find_package(GTest REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)
# A second JSON library, used only by the benchmarks as a comparison.
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(Protobuf 3 REQUIRED)
find_package(pugixml REQUIRED)
# Header-only: Asio and Beast.
find_package(Boost 1.74 REQUIRED)
# BOOST_ALL_NO_LIB only stops MSVC's automatic linking; without it the compile
# flags of Boost users match everyone else's, so precompiled headers apply.
set_property(TARGET Boost::headers PROPERTY INTERFACE_COMPILE_DEFINITIONS "")
# Asio and Beast are compiled once, in platform/beast (the top-level
# CMakeLists.txt asks every unit for their separate compilation): whatever
# links Boost::headers links that library as well.
set_property(TARGET Boost::headers APPEND PROPERTY INTERFACE_LINK_LIBRARIES platform_beast)
if(ORVANE_BENCH)
  find_package(benchmark REQUIRED)
endif()

pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(PSL REQUIRED IMPORTED_TARGET libpsl)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(GUMBO REQUIRED IMPORTED_TARGET gumbo)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
pkg_check_modules(GIO_UNIX REQUIRED IMPORTED_TARGET gio-unix-2.0)
pkg_check_modules(SIGNAL REQUIRED IMPORTED_TARGET libsignal-protocol-c)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
# The application's toolkit: GTK 4 through gtkmm, libadwaita and WebKitGTK 6
# (whose cookie API hands out libsoup 3 cookies; its pkg-config brings libsoup).
pkg_check_modules(GTKMM REQUIRED IMPORTED_TARGET gtkmm-4.0>=4.8)
pkg_check_modules(ADWAITA REQUIRED IMPORTED_TARGET libadwaita-1>=1.2)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkitgtk-6.0)
# Small pictures of attached JPEG photos, decoded at a reduced scale.
pkg_check_modules(JPEG REQUIRED IMPORTED_TARGET libjpeg)
# The small PNG pictures the app writes, compressed with the settings it picks.
pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)
# Spell checking in the composer.
pkg_check_modules(ENCHANT REQUIRED IMPORTED_TARGET enchant-2)
# The desktop's address book (Evolution Data Server).
pkg_check_modules(EBOOK REQUIRED IMPORTED_TARGET libebook-1.2)
# Text and codes in the media viewer's pictures: Tesseract (with its English
# data, tesseract-ocr-eng) and ZBar. Tesseract runs its parallel loops on
# OpenMP; the analyzer switches them off through libgomp.
pkg_check_modules(TESSERACT REQUIRED IMPORTED_TARGET tesseract lept)
pkg_check_modules(ZBAR REQUIRED IMPORTED_TARGET zbar)
# Map tiles of the location cards: libshumate's tile file cache.
pkg_check_modules(SHUMATE REQUIRED IMPORTED_TARGET shumate-1.0)
# Tests only: QR codes drawn into test pictures.
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)

if(ORVANE_FUZZ)
  # AFL++'s runtime (fork server, shared edge map) and its persistent-mode
  # driver that calls LLVMFuzzerTestOneInput; Debian package afl++.
  find_file(AFL_COMPILER_RT afl-compiler-rt.o PATHS /usr/lib/afl NO_DEFAULT_PATH REQUIRED)
  find_library(AFL_DRIVER NAMES libAFLDriver.a PATHS /usr/lib/afl NO_DEFAULT_PATH REQUIRED)
endif()
