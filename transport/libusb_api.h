// libusb's header, for the files that call libusb. On Windows it includes windows.h, whose
// macros INVALID_HANDLE_VALUE and ERROR_* are also the names of the USB library seam's own
// constants (transport/usb_library.h): they are undefined here, so that in these files the
// names mean the seam's constants, with the seam's types. Files that only use the seam never
// include this header.
#pragma once

#include <libusb.h>

#ifdef _WIN32
#undef INVALID_HANDLE_VALUE
#undef ERROR_SUCCESS
#undef ERROR_FILE_NOT_FOUND
#undef ERROR_ACCESS_DENIED
#undef ERROR_INVALID_HANDLE
#undef ERROR_GEN_FAILURE
#undef ERROR_SEM_TIMEOUT
#undef ERROR_BUSY
#undef ERROR_NOT_SUPPORTED
#endif
