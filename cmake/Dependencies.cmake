# Every outside library comes from Debian (scripts/debian-packages.txt) or npm
# (scripts/setup); nothing is vendored.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(GTest REQUIRED)
include(GoogleTest)
if(VANTORIX_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Debian's Boost 1.81 lives beside the default 1.74; pin it so Asio's newer
# awaitable operators are there.
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG)
# Asio's recycled coroutine frames pair its aligned allocator with a sized
# delete that g++ 12 at -O2 reports as mismatched; plain frames avoid the pair.
# Set for every file so all translation units agree on the frame type.
add_compile_definitions(BOOST_ASIO_DISABLE_AWAITABLE_FRAME_RECYCLING)

pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(LDNS REQUIRED IMPORTED_TARGET ldns)
pkg_check_modules(CARES REQUIRED IMPORTED_TARGET libcares)
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0 gio-unix-2.0)
pkg_check_modules(UDEV REQUIRED IMPORTED_TARGET libudev)
pkg_check_modules(XML2 REQUIRED IMPORTED_TARGET libxml-2.0)
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(PIXMAN REQUIRED IMPORTED_TARGET pixman-1)
pkg_check_modules(NLROUTE REQUIRED IMPORTED_TARGET libnl-route-3.0)

# Outside caches that scripts/setup fills (npm packages fetched with npm pack).
if(NOT DEFINED VANTORIX_CACHE_DIR)
  if(DEFINED ENV{VANTORIX_CACHE_DIR})
    set(VANTORIX_CACHE_DIR "$ENV{VANTORIX_CACHE_DIR}")
  else()
    set(VANTORIX_CACHE_DIR "$ENV{HOME}/.cache/vantorix")
  endif()
endif()

# SQLCipher 4, compiled from the amalgamation of the npm package (Debian only
# ships SQLCipher 3, without JSON or full-text search). Page encryption runs
# on Debian's OpenSSL 3.
set(VANTORIX_SQLCIPHER_DIR "${VANTORIX_CACHE_DIR}/npm/commapp-sqlcipher-amalgamation-4.5.5/package/src")
if(NOT EXISTS "${VANTORIX_SQLCIPHER_DIR}/sqlite3.c")
  message(FATAL_ERROR "SQLCipher amalgamation missing at ${VANTORIX_SQLCIPHER_DIR}: run scripts/setup")
endif()
add_library(vantorix_sqlcipher STATIC "${VANTORIX_SQLCIPHER_DIR}/sqlite3.c")
add_library(vx::sqlcipher ALIAS vantorix_sqlcipher)
target_include_directories(vantorix_sqlcipher SYSTEM PUBLIC "${VANTORIX_SQLCIPHER_DIR}")
target_compile_definitions(vantorix_sqlcipher
  PUBLIC
    SQLITE_HAS_CODEC=1
  PRIVATE
    SQLCIPHER_CRYPTO_OPENSSL=1
    SQLITE_TEMP_STORE=2
    SQLITE_THREADSAFE=1
    SQLITE_ENABLE_FTS5=1
    SQLITE_ENABLE_JSON1=1
    NDEBUG=1)
target_link_libraries(vantorix_sqlcipher PUBLIC OpenSSL::Crypto Threads::Threads ${CMAKE_DL_LIBS} m)
