# KZG proof checks for the EVM's point-evaluation precompile: the C sources of
# c-kzg and of blst (its BLS12-381 library) as the npm package c-kzg ships
# them, built here as one static library, and the G2 part of the trusted setup
# the package ships, held in the program image. Only what a proof check needs
# is built: blst whole (one file and its assembly), c-kzg's common and EIP-4844
# parts. The package's own Node.js addon is not built (package.json denies its
# install script).
set(ZANVO_CKZG_DIR "${PROJECT_SOURCE_DIR}/node_modules/c-kzg" CACHE PATH "The c-kzg npm package")

set(zanvo_ckzg_deps ${ZANVO_CKZG_DIR}/deps)
set(zanvo_ckzg_sources
  ${zanvo_ckzg_deps}/blst/src/server.c
  ${zanvo_ckzg_deps}/blst/build/assembly.S
  ${zanvo_ckzg_deps}/c-kzg/common/alloc.c
  ${zanvo_ckzg_deps}/c-kzg/common/bytes.c
  ${zanvo_ckzg_deps}/c-kzg/common/ec.c
  ${zanvo_ckzg_deps}/c-kzg/common/fr.c
  ${zanvo_ckzg_deps}/c-kzg/common/lincomb.c
  ${zanvo_ckzg_deps}/c-kzg/common/utils.c
  ${zanvo_ckzg_deps}/c-kzg/eip4844/blob.c
  ${zanvo_ckzg_deps}/c-kzg/eip4844/eip4844.c)
set(zanvo_ckzg_setup ${zanvo_ckzg_deps}/c-kzg/trusted_setup.txt)
foreach(path IN LISTS zanvo_ckzg_sources zanvo_ckzg_setup)
  if(NOT EXISTS ${path})
    message(FATAL_ERROR "c-kzg not found in ${ZANVO_CKZG_DIR} (${path} missing).\n"
                        "Run ./scripts/install-deps (or npm ci in ${PROJECT_SOURCE_DIR}), then configure again.")
  endif()
endforeach()

enable_language(ASM)
add_library(zanvo_ckzg STATIC ${zanvo_ckzg_sources})
# Portable: blst picks its ADX code paths at run time, so the program runs on
# any x86-64 whatever machine built it.
target_compile_definitions(zanvo_ckzg PRIVATE __BLST_PORTABLE__)
target_include_directories(zanvo_ckzg SYSTEM PUBLIC ${zanvo_ckzg_deps}/blst/bindings ${zanvo_ckzg_deps}/c-kzg)
# Their code, their warnings: none are ours to fix.
target_compile_options(zanvo_ckzg PRIVATE -O2 -w)

# The setup's G2 points as data, generated at build time; anything that links
# zanvo::ckzg gets them (zvm::precompiles::detail::kKzgSetupG2).
set(zanvo_kzg_setup_source ${PROJECT_BINARY_DIR}/generated/kzg_setup_g2.cpp)
add_custom_command(
  OUTPUT ${zanvo_kzg_setup_source}
  COMMAND ${CMAKE_COMMAND} -DOUT=${zanvo_kzg_setup_source} -DSETUP=${zanvo_ckzg_setup}
          -P ${PROJECT_SOURCE_DIR}/cmake/embed_kzg_setup.cmake
  DEPENDS ${zanvo_ckzg_setup} ${PROJECT_SOURCE_DIR}/cmake/embed_kzg_setup.cmake
  COMMENT "Embedding the KZG trusted setup"
  VERBATIM)
add_library(zanvo_kzg_setup STATIC ${zanvo_kzg_setup_source})
target_link_libraries(zanvo_ckzg PUBLIC zanvo_kzg_setup)
add_library(zanvo::ckzg ALIAS zanvo_ckzg)
