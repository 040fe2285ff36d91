cmake_policy(VERSION 3.25)
# Runs at install time: copies the staged program-folder data into the install
# prefix. Files and folders that exist there already are left untouched, so
# installing again never overwrites a user's settings or stored users.
set(_dest "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
file(MAKE_DIRECTORY "${_dest}")

set(_private configs.ini users.xml)
foreach(f configs.ini u_settings.ini users.xml sadvs.txt ladvs scan.db3)
    if(EXISTS "${_dest}/${f}")
        message(STATUS "Keeping: ${_dest}/${f}")
        continue()
    endif()
    if(f IN_LIST _private)
        set(_perm OWNER_READ OWNER_WRITE)
    else()
        set(_perm OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()
    file(COPY "${KV_TEMPLATE_DIR}/${f}" DESTINATION "${_dest}" FILE_PERMISSIONS ${_perm})
    message(STATUS "Installing: ${_dest}/${f}")
endforeach()

if(NOT EXISTS "${_dest}/users")
    file(MAKE_DIRECTORY "${_dest}/users")
endif()
file(CHMOD "${_dest}/users" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

# The shipped pages replace older ones; what the programs put into the html
# folder (cookies, block pictures) stays.
file(COPY "${KV_TEMPLATE_DIR}/html" DESTINATION "${_dest}")
file(MAKE_DIRECTORY "${_dest}/html/cookie" "${_dest}/html/screenshoots")
file(CHMOD "${_dest}/html/cookie" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
