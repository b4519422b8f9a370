# Install rules and the Debian package (cpack -G DEB in the build folder; scripts/dist.sh runs it).
# The package installs under /usr: the program and its links, the GPU kernel images in one of the
# folders the program searches, the manual page, an example configuration and a systemd service
# that runs as the system user "vek" (made by the postinst script).
set(VEK_PACKAGE_VERSION 1.4.13)
set(VEK_PACKAGE_NAME vek-miner)
set(deb_dir ${PROJECT_SOURCE_DIR}/packaging/deb)
set(gz_dir ${PROJECT_BINARY_DIR}/packaging)
set(doc_dir share/doc/${VEK_PACKAGE_NAME})

# Debian wants manual pages and changelogs compressed with gzip -9n.
find_program(VEK_GZIP gzip REQUIRED)
set(gz_files "")
foreach(pair "vek_cpu.1;vek_cpu.1.gz" "changelog;changelog.gz")
  list(GET pair 0 source)
  list(GET pair 1 output)
  add_custom_command(OUTPUT ${gz_dir}/${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${gz_dir}
    COMMAND ${VEK_GZIP} -9nc ${deb_dir}/${source} > ${gz_dir}/${output}
    DEPENDS ${deb_dir}/${source} VERBATIM)
  list(APPEND gz_files ${gz_dir}/${output})
endforeach()
add_custom_target(vek_package_files ALL DEPENDS ${gz_files})
file(MAKE_DIRECTORY ${gz_dir})
foreach(name vek_gpu vek_xpu)
  file(CREATE_LINK vek_cpu.1.gz ${gz_dir}/${name}.1.gz SYMBOLIC)
endforeach()

install(TARGETS vek_cpu RUNTIME DESTINATION bin)
install(FILES ${PROJECT_BINARY_DIR}/vek_gpu ${PROJECT_BINARY_DIR}/vek_xpu DESTINATION bin)
set(image_files "")
foreach(sm ${VEK_KERNEL_IMAGE_CAPABILITIES})
  list(APPEND image_files ${PROJECT_BINARY_DIR}/fatbins/vek_gpu_sm${sm}.cubin)
endforeach()
if(image_files)
  install(FILES ${image_files} DESTINATION share/vek_fpu/fatbins)
  install(FILES ${deb_dir}/lintian-overrides DESTINATION share/lintian/overrides RENAME ${VEK_PACKAGE_NAME})
endif()
install(FILES ${gz_dir}/vek_cpu.1.gz ${gz_dir}/vek_gpu.1.gz ${gz_dir}/vek_xpu.1.gz DESTINATION share/man/man1)
install(FILES ${gz_dir}/changelog.gz ${deb_dir}/copyright DESTINATION ${doc_dir})
install(FILES ${deb_dir}/vek.json DESTINATION ${doc_dir}/examples)
install(FILES ${deb_dir}/vek-miner@.service DESTINATION /lib/systemd/system)
install(DIRECTORY DESTINATION /etc/vek)

set(CPACK_GENERATOR DEB)
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_NAME ${VEK_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${VEK_PACKAGE_VERSION})
set(CPACK_PACKAGE_CONTACT "vek developers <packaging@vek-miner.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Hoohash v110 miner for CPUs and NVIDIA GPUs")
set(CPACK_PACKAGE_DESCRIPTION "vek_cpu computes Hoohash v110 (Hoosat) and PEPEPOW shares on CPU
threads; vek_gpu and vek_xpu, the same program, do the work on NVIDIA GPUs
alone or together with CPU threads. It talks stratum over TCP and TLS with failover,
and answers a monitoring API on loopback. The package includes a systemd
service that runs the miner as a dedicated system user.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "nvidia-driver")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${deb_dir}/postinst ${deb_dir}/prerm ${deb_dir}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR}/dist)
include(CPack)
