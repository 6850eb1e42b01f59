# norvix_shell_core: the desktop shell's permission table and its embedded
# front end (no GTK). The front end (frontend/) is built with Vite into the
# build tree, and tools/embed_assets compresses every output file into the
# generated asset table. Vite runs again only when a front-end source changes.

find_program(NORVIX_NODE node)
find_program(NORVIX_NPM npm)
if(NOT NORVIX_NODE OR NOT NORVIX_NPM)
  message(FATAL_ERROR "Building the desktop front end (frontend/) needs node and npm: run scripts/setup.sh")
endif()
set(NORVIX_FRONTEND_DIR ${CMAKE_SOURCE_DIR}/frontend)
if(NOT EXISTS ${NORVIX_FRONTEND_DIR}/node_modules/vite/package.json)
  message(FATAL_ERROR "frontend/node_modules is not installed: run scripts/setup.sh (npm ci in frontend/)")
endif()

pkg_check_modules(BROTLI_ENC REQUIRED IMPORTED_TARGET libbrotlienc)
add_executable(embed_assets ${CMAKE_SOURCE_DIR}/tools/embed_assets.cpp)
target_include_directories(embed_assets PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(embed_assets PRIVATE PkgConfig::BROTLI_ENC OpenSSL::Crypto)

file(GLOB_RECURSE NORVIX_FRONTEND_INPUTS CONFIGURE_DEPENDS
  ${NORVIX_FRONTEND_DIR}/src/* ${NORVIX_FRONTEND_DIR}/public/*)
list(FILTER NORVIX_FRONTEND_INPUTS EXCLUDE REGEX "\\.test\\.tsx?$")
list(APPEND NORVIX_FRONTEND_INPUTS
  ${NORVIX_FRONTEND_DIR}/index.html ${NORVIX_FRONTEND_DIR}/vite.config.ts
  ${NORVIX_FRONTEND_DIR}/tsconfig.json ${NORVIX_FRONTEND_DIR}/package-lock.json)
set(NORVIX_FRONTEND_DIST ${CMAKE_BINARY_DIR}/frontend/dist)
set(NORVIX_FRONTEND_STAMP ${CMAKE_BINARY_DIR}/frontend/dist.stamp)
add_custom_command(
  OUTPUT ${NORVIX_FRONTEND_STAMP}
  COMMAND ${NORVIX_NODE} node_modules/typescript/bin/tsc --noEmit -p .
  COMMAND ${NORVIX_NODE} node_modules/vite/bin/vite.js build --logLevel warn
          --outDir ${NORVIX_FRONTEND_DIST} --emptyOutDir
  COMMAND ${CMAKE_COMMAND} -E touch ${NORVIX_FRONTEND_STAMP}
  WORKING_DIRECTORY ${NORVIX_FRONTEND_DIR}
  DEPENDS ${NORVIX_FRONTEND_INPUTS}
  COMMENT "Building the front end (type check, vite build)"
  VERBATIM)

set(NORVIX_EMBEDDED_ASSETS_CPP ${CMAKE_BINARY_DIR}/frontend/embedded_assets.cpp)
add_custom_command(
  OUTPUT ${NORVIX_EMBEDDED_ASSETS_CPP}
  COMMAND embed_assets ${NORVIX_FRONTEND_DIST} ${NORVIX_EMBEDDED_ASSETS_CPP} kEmbeddedAssets
  DEPENDS embed_assets ${NORVIX_FRONTEND_STAMP}
  COMMENT "Embedding the front end"
  VERBATIM)

add_library(norvix_shell_core STATIC
  ${CMAKE_SOURCE_DIR}/src/shell/permissions.cpp
  ${CMAKE_SOURCE_DIR}/src/shell/assets.cpp
  ${NORVIX_EMBEDDED_ASSETS_CPP})
target_link_libraries(norvix_shell_core PUBLIC norvix_core)
