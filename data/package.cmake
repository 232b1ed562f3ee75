# The programs' install rules and the Debian package (./dev.sh package: cpack), read at
# the end of the top level, once every target exists. cmake --install honours any
# prefix and DESTDIR.
include(GNUInstallDirs)
set(programs bucketdesk-cli bucketdesk-sandbox)
if(BUCKETDESK_WINDOW)
  list(APPEND programs bucketdesk)
endif()
# They link only system libraries: no search path of their own once installed (Qt's
# project setup would give them $ORIGIN/../lib).
set_target_properties(${programs} PROPERTIES INSTALL_RPATH "")
install(TARGETS ${programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Installing (and packaging) builds nothing by itself: ./dev.sh package builds the
# programs and their files first, not the tests and benchmarks.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME bucketdesk)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${BUCKETDESK_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${BUCKETDESK_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://bucketdesk.example/)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The window's own captions are Chinese: without a CJK font they show as boxes. Qt's
# translations put its dialogs and buttons in the user's language beside the window's.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-wqy-zenhei | fonts-noto-cjk, qt6-translations-l10n")
# A Secret Service for the secret key; without one it is kept in the 0600 settings file.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS gnome-keyring)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop client for a cloud object storage bucket")
# CPack puts the summary before it as the synopsis and indents each line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Bucketdesk uploads files and folders into a bucket of a cloud object storage
service, lists its objects, downloads and deletes them, and compares a local
folder with the bucket. It signs its requests on the machine; the secret key
never leaves it.

The package holds the window (bucketdesk), the same client for scripts
(bucketdesk-cli) and a local service that speaks the same protocol, for
trying both out (bucketdesk-sandbox).")
include(CPack)
