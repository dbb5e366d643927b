# The CPU engine. Unicorn 2.1.1 is the release the board is measured on:
# 2.0.x takes the slow path for every store to RAM, and 2.1.4 and later do
# again for stores to executable pages or while any memory hook is installed.
# scripts/fetch-unicorn puts 2.1.1 into the build tree where the system has
# another release; it is linked from there with an rpath. Without it the
# system's engine serves, as long as it is older than 2.1.4.
#
# Defines the target unicorn::engine and UNICORN_VERSION.
set(UNICORN_ENGINE "fetched" CACHE STRING
    "'fetched': Unicorn from UNICORN_FETCHED_DIR when it is there; 'system': the system's package")
set_property(CACHE UNICORN_ENGINE PROPERTY STRINGS fetched system)
set(UNICORN_FETCHED_DIR "${OUTPUT_DIR}/deps/unicorn-2.1.1" CACHE PATH
    "where scripts/fetch-unicorn unpacked Unicorn 2.1.1")

set(fetched_root "${UNICORN_FETCHED_DIR}/usr")
set(fetched_library "${fetched_root}/lib/${CMAKE_LIBRARY_ARCHITECTURE}/libunicorn.so.2")
if(UNICORN_ENGINE STREQUAL "fetched" AND EXISTS "${UNICORN_FETCHED_DIR}/.complete"
   AND EXISTS "${fetched_library}")
    file(STRINGS "${fetched_root}/lib/${CMAKE_LIBRARY_ARCHITECTURE}/pkgconfig/unicorn.pc" version_line
         REGEX "^Version:")
    string(REGEX REPLACE "^Version: *" "" UNICORN_VERSION "${version_line}")
    add_library(unicorn::engine SHARED IMPORTED)
    # The build tree's rpath leads the programs to this copy rather than to
    # the system's library of the same soname.
    set_target_properties(unicorn::engine PROPERTIES
        IMPORTED_LOCATION "${fetched_library}"
        INTERFACE_INCLUDE_DIRECTORIES "${fetched_root}/include")
    set(unicorn_from "${UNICORN_FETCHED_DIR}")
else()
    pkg_check_modules(unicorn REQUIRED IMPORTED_TARGET unicorn)
    add_library(unicorn::engine ALIAS PkgConfig::unicorn)
    set(UNICORN_VERSION "${unicorn_VERSION}")
    set(unicorn_from "the system")
endif()

if(UNICORN_VERSION VERSION_GREATER_EQUAL 2.1.4)
    message(FATAL_ERROR "Unicorn ${UNICORN_VERSION} from ${unicorn_from}: releases from 2.1.4 on run the board "
                        "slower; run scripts/fetch-unicorn or install 2.1.1")
endif()
message(NOTICE "engine: Unicorn ${UNICORN_VERSION} from ${unicorn_from}")
