# The USB/IP device server: serves emulated devices to the kernel's vhci-hcd (Linux only), for
# the test guest. Its program is a test tool and is not installed.
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  return()
endif()
add_library(vantro_usbip STATIC usbip_protocol.cpp usbip_link.cpp usbip_server.cpp
                                usbip_device_list.cpp)
target_link_libraries(vantro_usbip PUBLIC vantro_emulator vantro_rig_descriptors)

find_package(CLI11 CONFIG QUIET)
if(NOT CLI11_FOUND AND NOT EXISTS /usr/include/CLI/CLI.hpp)
  message(STATUS "CLI11 not found: no vantro-usbip-device")
  return()
endif()
add_executable(vantro-usbip-device usbip_device_main.cpp)
target_link_libraries(vantro-usbip-device PRIVATE vantro_usbip)
if(TARGET CLI11::CLI11)
  target_link_libraries(vantro-usbip-device PRIVATE CLI11::CLI11)
endif()
