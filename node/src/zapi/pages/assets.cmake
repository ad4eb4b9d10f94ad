# Included by the zapi module. Pages, logos and the Swagger UI viewer, all
# held in the program image. The assets are turned into C++ sources at build time, so an
# edited page or a new viewer release is picked up by the next build.
set(ZNC_PAGE_DIR "${PROJECT_SOURCE_DIR}/node/public" CACHE PATH "Build-time page folder (last page-folder candidate)")
set(ZNC_SWAGGER_UI_DIR "${PROJECT_SOURCE_DIR}/node_modules/swagger-ui-dist" CACHE PATH "Swagger UI published files")

set(zapi_public_files index.html explorer.html swap.html downloads.html landing/index.html logo.png logo.svg)
set(zapi_viewer_files index.html index.css swagger-ui.css swagger-ui-bundle.js swagger-ui-standalone-preset.js
    swagger-initializer.js favicon-16x16.png favicon-32x32.png oauth2-redirect.html oauth2-redirect.js
    LICENSE NOTICE)
set(zapi_viewer_missing "")
foreach(rel IN LISTS zapi_viewer_files)
  if(NOT EXISTS "${ZNC_SWAGGER_UI_DIR}/${rel}")
    list(APPEND zapi_viewer_missing ${rel})
  endif()
endforeach()
if(zapi_viewer_missing)
  if(ZANVO_FUZZ)
    # The fuzz targets do not link the pages.
    message(WARNING "swagger-ui-dist not found in ${ZNC_SWAGGER_UI_DIR} (run scripts/install-deps): the viewer is left out")
    set(zapi_viewer_files "")
  else()
    # Without it the node would answer /swagger-ui with errors.
    if(EXISTS "${ZNC_SWAGGER_UI_DIR}")
      string(REPLACE ";" ", " zapi_viewer_missing "${zapi_viewer_missing}")
      set(zapi_viewer_missing " (${zapi_viewer_missing} missing)")
    else()
      set(zapi_viewer_missing "")
    endif()
    message(FATAL_ERROR "swagger-ui-dist not found in ${ZNC_SWAGGER_UI_DIR}${zapi_viewer_missing}.\n"
                        "Run ./scripts/install-deps (or npm ci in ${PROJECT_SOURCE_DIR}), then configure again.")
  endif()
endif()

function(zapi_embed out func base)
  set(deps "")
  foreach(rel IN LISTS ARGN)
    list(APPEND deps "${base}/${rel}")
  endforeach()
  string(REPLACE ";" "," file_arg "${ARGN}")
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DFUNC=${func} -DBASE=${base} "-DFILES=${file_arg}"
            -P ${CMAKE_CURRENT_LIST_DIR}/embed_files.cmake
    DEPENDS ${deps} ${CMAKE_CURRENT_LIST_DIR}/embed_files.cmake
    COMMENT "Embedding ${func}"
    VERBATIM)
endfunction()

set(zapi_gen_dir ${CMAKE_CURRENT_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${zapi_gen_dir})
zapi_embed(${zapi_gen_dir}/public_files.cpp public_files ${ZNC_PAGE_DIR} ${zapi_public_files})
zapi_embed(${zapi_gen_dir}/viewer_files.cpp viewer_files ${ZNC_SWAGGER_UI_DIR} ${zapi_viewer_files})

set(zapi_page_sources ${zapi_gen_dir}/public_files.cpp ${zapi_gen_dir}/viewer_files.cpp)
