# Copies the image's objects into one folder under the names of their units
# (startup.o, monitor.o, ...), so that nothing outside this build has to know
# where CMake keeps them.
#   cmake -DOBJECTS=a.S.obj|b.cpp.obj -DDESTINATION=dir -P copy_objects.cmake
string(REPLACE "|" ";" objects "${OBJECTS}")
file(REMOVE_RECURSE "${DESTINATION}")
file(MAKE_DIRECTORY "${DESTINATION}")
foreach(object IN LISTS objects)
    get_filename_component(name "${object}" NAME)
    string(REGEX REPLACE "\\.[^.]+\\.[^.]+$" ".o" unit "${name}")
    file(COPY_FILE "${object}" "${DESTINATION}/${unit}")
endforeach()
