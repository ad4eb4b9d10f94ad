# Imported targets for every system library, under the zanvo:: prefix.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(CURL REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)

pkg_check_modules(SECP256K1 REQUIRED IMPORTED_TARGET libsecp256k1)
pkg_check_modules(CRYPTOPP REQUIRED IMPORTED_TARGET libcrypto++)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)

add_library(zanvo::secp256k1 ALIAS PkgConfig::SECP256K1)
add_library(zanvo::cryptopp ALIAS PkgConfig::CRYPTOPP)
add_library(zanvo::nghttp2 ALIAS PkgConfig::NGHTTP2)
add_library(zanvo::sodium ALIAS PkgConfig::SODIUM)
add_library(zanvo::qrencode ALIAS PkgConfig::QRENCODE)
add_library(zanvo::png ALIAS PkgConfig::PNG)
add_library(zanvo::toml ALIAS PkgConfig::TOMLPP)

# RocksDB ships no CMake package on Debian 12.
find_path(ROCKSDB_INCLUDE_DIR rocksdb/db.h REQUIRED)
find_library(ROCKSDB_LIBRARY rocksdb REQUIRED)
add_library(zanvo_rocksdb INTERFACE)
target_include_directories(zanvo_rocksdb SYSTEM INTERFACE ${ROCKSDB_INCLUDE_DIR})
target_link_libraries(zanvo_rocksdb INTERFACE ${ROCKSDB_LIBRARY})
add_library(zanvo::rocksdb ALIAS zanvo_rocksdb)

find_library(MINIUPNPC_LIBRARY miniupnpc REQUIRED)
find_path(MINIUPNPC_INCLUDE_DIR miniupnpc/miniupnpc.h REQUIRED)
add_library(zanvo_miniupnpc INTERFACE)
target_include_directories(zanvo_miniupnpc SYSTEM INTERFACE ${MINIUPNPC_INCLUDE_DIR})
target_link_libraries(zanvo_miniupnpc INTERFACE ${MINIUPNPC_LIBRARY})
add_library(zanvo::miniupnpc ALIAS zanvo_miniupnpc)

# CLI11 and date are header-only here.
find_path(CLI11_INCLUDE_DIR CLI/CLI.hpp REQUIRED)
add_library(zanvo_cli11 INTERFACE)
target_include_directories(zanvo_cli11 SYSTEM INTERFACE ${CLI11_INCLUDE_DIR})
add_library(zanvo::cli11 ALIAS zanvo_cli11)

find_path(DATE_INCLUDE_DIR date/date.h REQUIRED)
add_library(zanvo_date INTERFACE)
target_include_directories(zanvo_date SYSTEM INTERFACE ${DATE_INCLUDE_DIR})
add_library(zanvo::date ALIAS zanvo_date)

# Asio and Beast: header-only, kept to the I/O modules.
add_library(zanvo_asio INTERFACE)
target_link_libraries(zanvo_asio INTERFACE Boost::headers Threads::Threads OpenSSL::SSL OpenSSL::Crypto)
target_compile_definitions(zanvo_asio INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_BEAST_USE_STD_STRING_VIEW)
add_library(zanvo::asio ALIAS zanvo_asio)
