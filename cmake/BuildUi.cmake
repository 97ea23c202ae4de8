# Builds the UI into OUT_DIR: `npm ci` first when ui/node_modules is missing,
# then `npm run build` (type check and Vite's production build, no source maps).
foreach(var UI_DIR OUT_DIR STAMP)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "BuildUi.cmake needs -D${var}=...")
  endif()
endforeach()

find_program(NPM npm REQUIRED)
if(NOT EXISTS ${UI_DIR}/node_modules)
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund WORKING_DIRECTORY ${UI_DIR} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${UI_DIR}")
  endif()
endif()
execute_process(
  COMMAND ${NPM} run build -- --outDir ${OUT_DIR} --emptyOutDir
  WORKING_DIRECTORY ${UI_DIR}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the UI build failed (npm run build in ${UI_DIR})")
endif()
file(GLOB_RECURSE maps ${OUT_DIR}/*.map)
if(maps)
  message(FATAL_ERROR "the UI build left source maps: ${maps}")
endif()
file(TOUCH ${STAMP})
