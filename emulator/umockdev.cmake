# The umockdev adapter: serves the emulated device to libusb through a mock sysfs and an ioctl
# handler for its device node. Built when umockdev's development files are present.
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(UMOCKDEV IMPORTED_TARGET umockdev-1.0 glib-2.0 gobject-2.0 gio-2.0)
endif()
if(UMOCKDEV_FOUND)
  add_library(vantro_umockdev STATIC umockdev_bus.cpp umockdev_device.cpp umockdev_testbed.cpp
                                     umockdev_usbdevfs.cpp)
  target_link_libraries(vantro_umockdev PUBLIC vantro_emulator vantro_rig_descriptors
                                        PRIVATE PkgConfig::UMOCKDEV)
  # The preload library that redirects /sys and /dev into the testbed; tests and benchmarks
  # run with it in LD_PRELOAD (after libasan in a sanitizer build).
  find_library(UMOCKDEV_PRELOAD_LIBRARY NAMES libumockdev-preload.so.0 umockdev-preload)
else()
  message(STATUS "umockdev not found: no umockdev adapter, no libusb end-to-end tests")
endif()
