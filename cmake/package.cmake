# Install rules and the two Debian packages (CPack DEB, one per component):
#   tessaryn-hwd      the agent, /opt/Tessaryn/bin/tessaryn-hwd and the pass
#                     module /opt/Tessaryn/lib/tessaryn-hwd-remote.so; its
#                     maintainer scripts create the system user
#                     _tessaryn-hwd and /opt/Tessaryn/logs, the user's
#   tessaryn-hwd-kit  the parent kit: the stand-in parent (hwd-parent), the
#                     stand-in shield agent and management server, README
# tools/package.sh builds them.

if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "/opt/Tessaryn" CACHE PATH "Install prefix" FORCE)
endif()

install(TARGETS tessaryn-hwd RUNTIME DESTINATION bin COMPONENT agent)
# The pass module, loaded by each pass process from <prefix>/lib
# (pkg/device_token/pass_module.h).
install(TARGETS tessaryn_pass_module LIBRARY DESTINATION lib COMPONENT agent)

install(TARGETS hwd-parent shield-peer RUNTIME DESTINATION kit/bin COMPONENT kit)
install(PROGRAMS tools/kit/mgmt-server/mgmt_server.py DESTINATION kit/bin RENAME mgmt-server COMPONENT kit)
# The one certificate recipe, run by hwd-parent for the stand-in management server.
install(PROGRAMS tools/kit/mgmt-server/make_cert.sh DESTINATION kit/bin RENAME make-cert COMPONENT kit)
install(FILES tools/kit/README.md DESTINATION kit COMPONENT kit)

# Debian policy: each package has its copyright file and its changelog
# (changelog.gz: the packages are native, their version has no Debian
# revision) under /usr/share/doc/<package>, and a lintian overrides file
# for the one tag a vendor tree under /opt earns (dir-or-file-in-opt).
string(REGEX MATCH "^([0-9.]+)_([0-9A-Za-z]+)_([0-9-]+)$" _ "${TESSARYN_VERSION_TEXT}")
set(TESSARYN_COMMIT "${CMAKE_MATCH_2}")
execute_process(COMMAND date -R -u -d "${CMAKE_MATCH_3}" OUTPUT_VARIABLE CHANGELOG_DATE
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _date_status)
if(NOT _date_status EQUAL 0)
  message(FATAL_ERROR "the date of TESSARYN_VERSION_TEXT '${TESSARYN_VERSION_TEXT}' is not a date")
endif()
foreach(_pkg_component "tessaryn-hwd;agent" "tessaryn-hwd-kit;kit")
  list(GET _pkg_component 0 CHANGELOG_PACKAGE)
  list(GET _pkg_component 1 _component)
  set(_doc "${PROJECT_BINARY_DIR}/package/${CHANGELOG_PACKAGE}")
  configure_file("${PROJECT_SOURCE_DIR}/tools/package/changelog.in" "${_doc}/changelog" @ONLY)
  execute_process(COMMAND gzip -9nc "${_doc}/changelog" OUTPUT_FILE "${_doc}/changelog.gz")
  file(WRITE "${_doc}/lintian-overrides"
       "# A vendor tree under /opt, as the Filesystem Hierarchy Standard allows.\n"
       "${CHANGELOG_PACKAGE}: dir-or-file-in-opt [opt/Tessaryn/*]\n")
  install(FILES "${PROJECT_SOURCE_DIR}/tools/package/copyright" "${_doc}/changelog.gz"
          DESTINATION "/usr/share/doc/${CHANGELOG_PACKAGE}" COMPONENT ${_component})
  install(FILES "${_doc}/lintian-overrides" DESTINATION /usr/share/lintian/overrides
          RENAME "${CHANGELOG_PACKAGE}" COMPONENT ${_component})
endforeach()

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "tessaryn-hwd")
set(CPACK_PACKAGE_VENDOR "Tessaryn")
set(CPACK_PACKAGE_CONTACT "Tessaryn <support@tessaryn.invalid>")
set(CPACK_PACKAGE_VERSION "${TESSARYN_RELEASE}")
# The packages always install under /opt/Tessaryn, whatever prefix a build
# directory was first configured with.
set(CPACK_PACKAGING_INSTALL_PREFIX "/opt/Tessaryn")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL agent kit)
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_SECTION "admin")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# Library dependencies come from the binaries themselves (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_AGENT_PACKAGE_NAME "tessaryn-hwd")
set(CPACK_COMPONENT_AGENT_DESCRIPTION
    "Tessaryn hardware agent\nBackground agent started by the Tessaryn desktop client: keeps this machine's\ndevice token registered with the local shield agent.")
# The library dependencies come from dpkg-shlibdeps and are added to these;
# the postinst makes the agent's system user with adduser.
set(CPACK_DEBIAN_AGENT_PACKAGE_DEPENDS "adduser")
# One script makes the directories safe, as preinst (what exists, before
# dpkg writes into it) and as postinst (the agent's user, all of them, and
# logs/ made and given to that user).
configure_file("${PROJECT_SOURCE_DIR}/tools/package/postinst" "${PROJECT_BINARY_DIR}/package/preinst" COPYONLY)
set(CPACK_DEBIAN_AGENT_PACKAGE_CONTROL_EXTRA
    "${PROJECT_BINARY_DIR}/package/preinst;${PROJECT_SOURCE_DIR}/tools/package/postinst;${PROJECT_SOURCE_DIR}/tools/package/postrm")

set(CPACK_DEBIAN_KIT_PACKAGE_NAME "tessaryn-hwd-kit")
set(CPACK_COMPONENT_KIT_DESCRIPTION
    "Parent kit for tessaryn-hwd\nStand-ins for the Tessaryn client (hwd-parent), the shield agent and the\nmanagement server, for integrators who run the agent without the real client.")
# The stand-in management server is Python; make-cert makes its certificates with openssl.
set(CPACK_DEBIAN_KIT_PACKAGE_DEPENDS "python3, openssl")
set(CPACK_DEBIAN_KIT_PACKAGE_RECOMMENDS "tessaryn-hwd (= ${TESSARYN_RELEASE})")

include(CPack)

# Documents: the man pages (gzipped, as Debian policy wants), the agent's
# README.Debian, and in the kit the integration guide with the parent-side
# library. A change to a page reruns the configuration, which gzips it anew.
foreach(_page "tessaryn-hwd.8;agent" "hwd-parent.1;kit")
  list(GET _page 0 _name)
  list(GET _page 1 _component)
  string(REGEX MATCH "[0-9]$" _section "${_name}")
  set(_source "${PROJECT_SOURCE_DIR}/doc/man/${_name}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_source}")
  execute_process(COMMAND gzip -9nc "${_source}" OUTPUT_FILE "${PROJECT_BINARY_DIR}/package/${_name}.gz")
  install(FILES "${PROJECT_BINARY_DIR}/package/${_name}.gz" DESTINATION "/usr/share/man/man${_section}"
          COMPONENT ${_component})
endforeach()
install(FILES doc/README.Debian DESTINATION /usr/share/doc/tessaryn-hwd COMPONENT agent)
install(FILES tools/kit/INTEGRATION.md DESTINATION kit COMPONENT kit)
install(FILES tools/kit/parent/tessaryn_hwd_frame.h DESTINATION kit/include COMPONENT kit)
install(FILES tools/kit/parent/tessaryn_hwd.py DESTINATION kit/python COMPONENT kit)
