# cmake -DBUILD=BUILD -DSOURCE=SOURCE -P check-compile-lines.cmake: fails when a compile line of
# BUILD/compile_commands.json carries the path of the source tree or of the build inside an
# argument that ccache does not take relative to its base folder (CCACHE_BASEDIR, the top of
# the tree in scripts/test): a definition such as -DFOLDER="/home/me/vantro/tests". ccache
# rewrites an argument that is such a path, or an option glued to one (-I/…, -ffile-prefix-map=
# /…=.); any other place makes the line differ from one clone to the next, and with it the
# cache's key, so every new clone compiles that file again.
cmake_minimum_required(VERSION 3.20)
file(READ ${BUILD}/compile_commands.json commands)
string(JSON count LENGTH "${commands}")
set(rewritten "-I|-isystem|-iquote|-idirafter|-include|-imacros|-o|-MF|-MT|-MQ|-ffile-prefix-map=|-fdebug-prefix-map=|-fmacro-prefix-map=")
set(failures 0)
math(EXPR last "${count} - 1")
foreach(index RANGE ${last})
  string(JSON line GET "${commands}" ${index} command)
  string(JSON file GET "${commands}" ${index} file)
  separate_arguments(arguments UNIX_COMMAND "${line}")
  foreach(argument IN LISTS arguments)
    foreach(root ${SOURCE} ${BUILD})
      string(FIND "${argument}" "${root}" at)
      if(at LESS 0)
        continue()
      endif()
      string(SUBSTRING "${argument}" 0 ${at} before)
      if(before STREQUAL "" OR before MATCHES "^(${rewritten})$")
        continue()
      endif()
      message("compile-lines: ${file}: ${argument}")
      math(EXPR failures "${failures} + 1")
      break()
    endforeach()
  endforeach()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "compile-lines: ${failures} arguments of ${count} compile lines carry a "
                      "path of the clone that the compiler cache cannot take relative")
endif()
message("compile-lines: ${count} compile lines, none with a path of the clone baked in")
