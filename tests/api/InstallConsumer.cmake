# cmake -DNILO_BUILD=<build dir> -DWORK=<scratch dir> -DCONSUMER=<consumer source dir>
#       -DGENERATOR=<generator> -DCXX=<compiler> -DCXX_FLAGS=<flags> -DLIBDIR=<lib dir>
#       -DVERSION=<x.y.z> -DSOVERSION=<x> -DOBJDUMP=<objdump> -DCC=<C compiler>
#       -DEXAMPLES=<example source dir> -P InstallConsumer.cmake
# Installs the nilo build into a fresh prefix, checks what landed there (and
# that the installed nilo-grab and nilo-relay run), then configures, builds
# and runs a small program against it with find_package(nilo), README's
# examples of the reading interface too, and builds the C example once more
# through pkg-config.
file(REMOVE_RECURSE ${WORK})
set(prefix ${WORK}/prefix)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(failed)
    message(FATAL_ERROR "failed: ${ARGN}\n${out}")
  endif()
endfunction()

run(${CMAKE_COMMAND} --install ${NILO_BUILD} --prefix ${prefix})

set(lib ${prefix}/${LIBDIR}/libnilo_X86.so)
foreach(file include/nilo.h include/nilo_read.h include/nilo.hpp ${LIBDIR}/libnilo_X86.so.${VERSION}
             ${LIBDIR}/cmake/nilo/niloConfig.cmake ${LIBDIR}/pkgconfig/nilo.pc)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
file(READ_SYMLINK ${lib} dev_link)
file(READ_SYMLINK ${lib}.${SOVERSION} soname_link)
if(NOT dev_link STREQUAL "libnilo_X86.so.${SOVERSION}" OR NOT soname_link STREQUAL "libnilo_X86.so.${VERSION}")
  message(FATAL_ERROR "unexpected links: ${dev_link}, ${soname_link}")
endif()
if(OBJDUMP)
  execute_process(COMMAND ${OBJDUMP} -p ${lib}.${VERSION} OUTPUT_VARIABLE headers)
  if(NOT headers MATCHES "SONAME +libnilo_X86\\.so\\.${SOVERSION}\n")
    message(FATAL_ERROR "no soname libnilo_X86.so.${SOVERSION}")
  endif()
endif()

# nilo-grab runs from the prefix and finds the installed library there.
execute_process(COMMAND ${prefix}/bin/nilo-grab --version RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(failed OR NOT out STREQUAL "nilo-grab ${VERSION}\n")
  message(FATAL_ERROR "installed nilo-grab --version: ${out}")
endif()
# nilo-relay, beside it.
execute_process(COMMAND ${prefix}/bin/nilo-relay --version RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(failed OR NOT out STREQUAL "nilo-relay ${VERSION}\n")
  message(FATAL_ERROR "installed nilo-relay --version: ${out}")
endif()

run(${CMAKE_COMMAND} -S ${CONSUMER} -B ${WORK}/build -G ${GENERATOR}
    -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_C_FLAGS=${CXX_FLAGS}" "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
    -DCMAKE_PREFIX_PATH=${prefix} -DNILO_EXAMPLES=${EXAMPLES})
run(${CMAKE_COMMAND} --build ${WORK}/build)
run(${WORK}/build/consumer ${WORK}/through-nilo.txt)

# The examples read a file as a camera's one picture: no server needed here
# (tests/example runs them against the camera server).
file(WRITE ${WORK}/picture.jpg "not quite a picture")
foreach(program read_camera read_camera_cpp)
  execute_process(COMMAND ${WORK}/build/${program} "file:///${WORK}/picture.jpg"
                  RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(failed OR NOT out MATCHES "picture 1: 19 bytes")
    message(FATAL_ERROR "${program}: ${out}")
  endif()
endforeach()

# pkg-config nilo, as a build without CMake finds it.
find_program(PKG_CONFIG pkg-config REQUIRED)
set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
execute_process(COMMAND ${PKG_CONFIG} --cflags --libs nilo OUTPUT_VARIABLE flags RESULT_VARIABLE failed
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(failed)
  message(FATAL_ERROR "pkg-config nilo failed")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
separate_arguments(extra UNIX_COMMAND "${CXX_FLAGS}")
run(${CC} ${extra} ${EXAMPLES}/read_camera.c ${flags} -Wl,-rpath,${prefix}/${LIBDIR} -o ${WORK}/read_camera_pc)
execute_process(COMMAND ${WORK}/read_camera_pc "file:///${WORK}/picture.jpg" RESULT_VARIABLE failed OUTPUT_VARIABLE out)
if(failed OR NOT out MATCHES "picture 1: 19 bytes")
  message(FATAL_ERROR "read_camera through pkg-config: ${out}")
endif()
file(REMOVE_RECURSE ${WORK})
message(STATUS "installed nilo builds and runs a consumer")
