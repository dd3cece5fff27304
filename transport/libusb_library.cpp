#include "transport/libusb_library.h"

#include <libusb.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstring>

#include "core/hex_digits.h"

namespace vantro {
namespace {

// The calling thread's last-error code, as the operating system keeps one per thread.
thread_local std::uint32_t tLastError = ERROR_SUCCESS;

std::uint32_t Fail(std::uint32_t error) {
  tLastError = error;
  return 0;
}

PipeHandle FailOpen(std::uint32_t error) {
  tLastError = error;
  return INVALID_HANDLE_VALUE;
}

bool ParseHex16(const char* text, std::uint16_t* value) {
  unsigned result = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = HexDigit(text[i]);
    if (digit < 0)
      return false;
    result = result << 4 | static_cast<unsigned>(digit);
  }
  *value = static_cast<std::uint16_t>(result);
  return true;
}

bool StartsWithNoCase(const char* text, const char* prefix) {
  for (; *prefix != '\0'; ++text, ++prefix) {
    if (std::tolower(static_cast<unsigned char>(*text)) !=
        std::tolower(static_cast<unsigned char>(*prefix))) {
      return false;
    }
  }
  return true;
}

// Bus and port path ("1-4.2"), and the key that orders devices by it.
std::string PlaceOf(libusb_device* device, std::vector<std::uint8_t>* sortKey) {
  // USB 3 allows a depth of 7 ports below the root hub.
  std::array<std::uint8_t, 8> ports{};
  const int depth = libusb_get_port_numbers(device, ports.data(), ports.size());
  const std::uint8_t bus = libusb_get_bus_number(device);
  std::string place = std::to_string(bus);
  sortKey->assign(1, bus);
  for (int p = 0; p < depth; ++p) {
    place.push_back(p == 0 ? '-' : '.');
    place.append(std::to_string(ports[p]));
    sortKey->push_back(ports[p]);
  }
  return place;
}

// Error of a failed libusb_open or claim.
std::uint32_t OpenError(int result) {
  switch (result) {
    case LIBUSB_ERROR_ACCESS:
      return ERROR_ACCESS_DENIED;
    case LIBUSB_ERROR_NO_DEVICE:
    case LIBUSB_ERROR_NOT_FOUND:
      return ERROR_FILE_NOT_FOUND;
    case LIBUSB_ERROR_BUSY:
      return ERROR_BUSY;
    default:
      return ERROR_GEN_FAILURE;
  }
}

}  // namespace

bool ParseDeviceId(const char* deviceId, std::uint16_t* vendor, std::uint16_t* product) {
  if (deviceId == nullptr || std::strlen(deviceId) != 17)
    return false;
  return StartsWithNoCase(deviceId, "vid_") && ParseHex16(deviceId + 4, vendor) &&
         StartsWithNoCase(deviceId + 8, "&pid_") && ParseHex16(deviceId + 13, product);
}

bool ParseEndpointName(const char* endpoint, std::uint8_t* number) {
  if (endpoint == nullptr || !StartsWithNoCase(endpoint, "\\MCHP_EP"))
    return false;
  const char* digits = endpoint + 8;
  const std::size_t count = std::strlen(digits);
  if (count == 0 || count > 2)
    return false;
  unsigned value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (digits[i] < '0' || digits[i] > '9')
      return false;
    value = value * 10 + static_cast<unsigned>(digits[i] - '0');
  }
  if (value < 1 || value > 15 || (count == 2 && digits[0] == '0'))
    return false;
  *number = static_cast<std::uint8_t>(value);
  return true;
}

LibusbLibrary::LibusbLibrary(LibusbOptions options)
    : context_(std::make_shared<LibusbContext>(options)) {}

LibusbLibrary::LibusbLibrary(std::shared_ptr<LibusbContext> context,
                             std::optional<std::string> place)
    : context_(std::move(context)), place_(std::move(place)) {}

LibusbLibrary::~LibusbLibrary() {
  pipes_.clear();
  DropLink();
}

std::uint32_t LibusbLibrary::MPUSBGetDLLVersion() {
  const libusb_version* version = libusb_get_version();
  const std::uint32_t minor = version->minor > 0xFF ? 0xFF : version->minor;
  const std::uint32_t micro = version->micro > 0xFF ? 0xFF : version->micro;
  return kLayerVersion << 16 | minor << 8 | micro;
}

std::string LibusbLibrary::LibusbVersionText() {
  const libusb_version* version = libusb_get_version();
  return "libusb " + std::to_string(version->major) + "." + std::to_string(version->minor) + "." +
         std::to_string(version->micro) + "." + std::to_string(version->nano);
}

std::uint32_t LibusbLibrary::GetLastError() const {
  return tLastError;
}

void LibusbLibrary::PumpEvents() {
  context_->PumpEvents();
}

bool LibusbLibrary::Departed() const {
  return deviceLeft_ || (watch_ != 0 && context_->Left(watch_));
}

LibusbLibrary::DeviceList::DeviceList(libusb_context* context, std::uint16_t vendor,
                                      std::uint16_t product,
                                      const std::optional<std::string>& place,
                                      libusb_device* sought) {
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(context, &list);
  if (count < 0)
    return;
  ok_ = true;
  for (ssize_t i = 0; i < count; ++i) {
    if (list[i] == sought)
      soughtPresent_ = true;
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(list[i], &descriptor) != LIBUSB_SUCCESS ||
        descriptor.idVendor != vendor || descriptor.idProduct != product) {
      continue;
    }
    AttachedDevice attached{"", {}, list[i]};
    attached.place = PlaceOf(list[i], &attached.sortKey);
    if (place && attached.place != *place)
      continue;
    libusb_ref_device(list[i]);
    devices_.push_back(std::move(attached));
  }
  libusb_free_device_list(list, 1);
  std::sort(devices_.begin(), devices_.end(),
            [](const AttachedDevice& a, const AttachedDevice& b) { return a.sortKey < b.sortKey; });
}

LibusbLibrary::DeviceList::~DeviceList() {
  for (const AttachedDevice& attached : devices_)
    libusb_unref_device(attached.device);
}

std::vector<std::string> LibusbLibrary::DevicePlaces(const char* deviceId) {
  std::uint16_t vendor = 0;
  std::uint16_t product = 0;
  if (!ParseDeviceId(deviceId, &vendor, &product) || context_->get() == nullptr)
    return {};
  const DeviceList list(context_->get(), vendor, product, place_);
  std::vector<std::string> places;
  for (const AttachedDevice& attached : list.devices())
    places.push_back(attached.place);
  return places;
}

std::uint32_t LibusbLibrary::MPUSBGetDeviceCount(const char* deviceId) {
  std::uint16_t vendor = 0;
  std::uint16_t product = 0;
  if (!ParseDeviceId(deviceId, &vendor, &product))
    return Fail(ERROR_FILE_NOT_FOUND);
  if (context_->get() == nullptr)
    return Fail(ERROR_GEN_FAILURE);

  const DeviceList list(context_->get(), vendor, product, place_, device_);
  if (!list.ok())
    return Fail(ERROR_GEN_FAILURE);
  // Where libusb has no hot-plug news (Windows), detection is where a device that has
  // re-enumerated since it was opened is noticed.
  if (device_ != nullptr && !list.soughtPresent())
    deviceLeft_ = true;
  return static_cast<std::uint32_t>(list.devices().size());
}

bool LibusbLibrary::LinkUsable(std::uint32_t instance, std::uint16_t vendor,
                               std::uint16_t product) const {
  return handle_ != nullptr && !Departed() && instance == instance_ && vendor == vendor_ &&
         product == product_;
}

void LibusbLibrary::EndOperation() {
  if (handle_ != nullptr && claimed_ && !Departed())
    libusb_release_interface(handle_, interface_);
  claimed_ = false;
}

// Claims the interface of the open device, unless this library holds it already.
std::uint32_t LibusbLibrary::Claim() {
  if (claimed_)
    return ERROR_SUCCESS;
  const int result = libusb_claim_interface(handle_, interface_);
  if (result != LIBUSB_SUCCESS)
    return OpenError(result);
  claimed_ = true;
  DrainIn();
  return ERROR_SUCCESS;
}

// Once the claim is ours, before the operation's first exchange: a reply that an earlier
// operation or another program (killed, or ended after a failed read) left on the IN endpoint
// would otherwise be read as the answer to this operation's first packet. A drain read that
// times out has found the endpoint empty, as it should be.
void LibusbLibrary::DrainIn() {
  for (const auto& [address, endpoint] : endpoints_) {
    if ((address & 0x80) == 0)
      continue;
    std::array<unsigned char, 64> scratch{};
    for (int read = 0; read < kMaxDrainedReplies; ++read) {
      int done = 0;
      const int result =
          endpoint.interrupt
              ? libusb_interrupt_transfer(handle_, address, scratch.data(),
                                          static_cast<int>(scratch.size()), &done, kDrainTimeoutMs)
              : libusb_bulk_transfer(handle_, address, scratch.data(),
                                     static_cast<int>(scratch.size()), &done, kDrainTimeoutMs);
      if (result != LIBUSB_SUCCESS || done == 0)
        break;
    }
  }
}

void LibusbLibrary::DropLink() {
  if (handle_ != nullptr) {
    if (claimed_ && !Departed())
      libusb_release_interface(handle_, interface_);
    libusb_close(handle_);
    handle_ = nullptr;
  }
  if (device_ != nullptr) {
    libusb_unref_device(device_);
    device_ = nullptr;
  }
  if (watch_ != 0) {
    context_->Unwatch(watch_);
    watch_ = 0;
  }
  interface_ = -1;
  claimed_ = false;
  endpoints_.clear();
  deviceLeft_ = false;
}

std::uint32_t LibusbLibrary::OpenLink(std::uint32_t instance, std::uint16_t vendor,
                                      std::uint16_t product, std::uint8_t endpointNumber) {
  libusb_device* found = nullptr;
  {
    const DeviceList list(context_->get(), vendor, product, place_);
    if (!list.ok())
      return ERROR_GEN_FAILURE;
    if (instance >= list.devices().size())
      return ERROR_FILE_NOT_FOUND;
    found = libusb_ref_device(list.devices()[instance].device);
  }

  // The interface (and alternate setting) that carries the endpoint, from the descriptors the
  // system already holds.
  libusb_config_descriptor* config = nullptr;
  if (libusb_get_active_config_descriptor(found, &config) != LIBUSB_SUCCESS) {
    libusb_unref_device(found);
    return ERROR_GEN_FAILURE;
  }
  int interfaceNumber = -1;
  int alternate = 0;
  std::map<std::uint8_t, Endpoint> endpoints;
  for (int i = 0; i < config->bNumInterfaces && interfaceNumber < 0; ++i) {
    const libusb_interface& interface = config->interface[i];
    for (int a = 0; a < interface.num_altsetting && interfaceNumber < 0; ++a) {
      const libusb_interface_descriptor& setting = interface.altsetting[a];
      for (int e = 0; e < setting.bNumEndpoints; ++e) {
        if ((setting.endpoint[e].bEndpointAddress & 0x0F) == endpointNumber) {
          interfaceNumber = setting.bInterfaceNumber;
          alternate = setting.bAlternateSetting;
        }
      }
      if (interfaceNumber < 0)
        continue;
      for (int e = 0; e < setting.bNumEndpoints; ++e) {
        const libusb_endpoint_descriptor& endpoint = setting.endpoint[e];
        const int type = endpoint.bmAttributes & 0x03;
        if (type == LIBUSB_ENDPOINT_TRANSFER_TYPE_BULK ||
            type == LIBUSB_ENDPOINT_TRANSFER_TYPE_INTERRUPT) {
          endpoints[endpoint.bEndpointAddress] =
              Endpoint{endpoint.bEndpointAddress, type == LIBUSB_ENDPOINT_TRANSFER_TYPE_INTERRUPT};
        }
      }
    }
  }
  libusb_free_config_descriptor(config);
  if (interfaceNumber < 0) {
    libusb_unref_device(found);
    return ERROR_FILE_NOT_FOUND;
  }

  libusb_device_handle* handle = nullptr;
  int result = libusb_open(found, &handle);
  if (result != LIBUSB_SUCCESS) {
    libusb_unref_device(found);
    return OpenError(result);
  }
  // A kernel driver bound to the interface must let go of it first (Linux; elsewhere libusb
  // reports that it does not know of drivers).
  if (libusb_kernel_driver_active(handle, interfaceNumber) == 1) {
    result = libusb_detach_kernel_driver(handle, interfaceNumber);
    if (result != LIBUSB_SUCCESS && result != LIBUSB_ERROR_NOT_FOUND) {
      libusb_close(handle);
      libusb_unref_device(found);
      return OpenError(result);
    }
  }
  result = libusb_claim_interface(handle, interfaceNumber);
  if (result == LIBUSB_SUCCESS && alternate != 0) {
    result = libusb_set_interface_alt_setting(handle, interfaceNumber, alternate);
  }
  if (result != LIBUSB_SUCCESS) {
    libusb_close(handle);
    libusb_unref_device(found);
    return OpenError(result);
  }

  device_ = found;
  handle_ = handle;
  interface_ = interfaceNumber;
  claimed_ = true;
  instance_ = instance;
  vendor_ = vendor;
  product_ = product;
  endpoints_ = std::move(endpoints);
  deviceLeft_ = false;
  watch_ = context_->Watch(found);
  ++link_;
  ++deviceOpens_;
  DrainIn();
  return ERROR_SUCCESS;
}

PipeHandle LibusbLibrary::MPUSBOpen(std::uint32_t instance, const char* deviceId,
                                    const char* endpoint, std::uint32_t direction,
                                    std::uint32_t /*reserved*/) {
  std::uint16_t vendor = 0;
  std::uint16_t product = 0;
  std::uint8_t number = 0;
  if (!ParseDeviceId(deviceId, &vendor, &product) || !ParseEndpointName(endpoint, &number) ||
      (direction != WriteDirection && direction != ReadDirection)) {
    return FailOpen(ERROR_FILE_NOT_FOUND);
  }
  if (context_->get() == nullptr)
    return FailOpen(ERROR_GEN_FAILURE);

  // Deliver pending hot-plug news, so a device that has gone is not used again.
  if (handle_ != nullptr)
    PumpEvents();
  if (!LinkUsable(instance, vendor, product)) {
    DropLink();
    const std::uint32_t error = OpenLink(instance, vendor, product, number);
    if (error != ERROR_SUCCESS)
      return FailOpen(error);
  }
  // The first open of an operation takes the claim that the end of the last one released.
  const std::uint32_t claim = Claim();
  if (claim != ERROR_SUCCESS)
    return FailOpen(claim);

  const std::uint8_t address =
      static_cast<std::uint8_t>(number | (direction == ReadDirection ? 0x80 : 0x00));
  const auto found = endpoints_.find(address);
  if (found == endpoints_.end())
    return FailOpen(ERROR_FILE_NOT_FOUND);
  const PipeHandle pipe = nextPipe_++;
  pipes_[pipe] = Pipe{address, found->second.interrupt, link_};
  return pipe;
}

const LibusbLibrary::Pipe* LibusbLibrary::UsablePipe(PipeHandle handle, bool in) const {
  const auto found = pipes_.find(handle);
  if (found == pipes_.end() || ((found->second.endpoint & 0x80) != 0) != in)
    return nullptr;
  if (handle_ == nullptr || found->second.link != link_)
    return nullptr;
  return &found->second;
}

std::uint32_t LibusbLibrary::Transfer(const Pipe& pipe, unsigned char* data, std::uint32_t length,
                                      std::uint32_t* transferred, std::uint32_t timeoutMs) {
  if (length > static_cast<std::uint32_t>(INT_MAX))
    return Fail(ERROR_GEN_FAILURE);
  // A pipe opened before the end of an operation: its transfer needs the claim again.
  const std::uint32_t claim = Claim();
  if (claim != ERROR_SUCCESS)
    return Fail(claim);
  int done = 0;
  const int result = pipe.interrupt
                         ? libusb_interrupt_transfer(handle_, pipe.endpoint, data,
                                                     static_cast<int>(length), &done, timeoutMs)
                         : libusb_bulk_transfer(handle_, pipe.endpoint, data,
                                                static_cast<int>(length), &done, timeoutMs);
  if (transferred != nullptr)
    *transferred = done > 0 ? static_cast<std::uint32_t>(done) : 0;
  if (result == LIBUSB_SUCCESS)
    return 1;

  bool gone = result == LIBUSB_ERROR_NO_DEVICE || result == LIBUSB_ERROR_NOT_FOUND;
  if (result == LIBUSB_ERROR_IO) {
    PumpEvents();
    gone = Departed();
  }
  if (gone) {
    // The handle belongs to a device that is no longer there: drop it, every pipe on it is
    // stale now, and the next open finds the device again.
    DropLink();
    return Fail(ERROR_INVALID_HANDLE);
  }
  if (result == LIBUSB_ERROR_TIMEOUT)
    return Fail(ERROR_SEM_TIMEOUT);
  if (result == LIBUSB_ERROR_PIPE) {
    // The handle outlives the pipe: a halted endpoint would refuse every later exchange until
    // the device re-enumerates. Clearing it is no retry; this transfer still fails.
    libusb_clear_halt(handle_, pipe.endpoint);
  }
  return Fail(ERROR_GEN_FAILURE);
}

std::uint32_t LibusbLibrary::MPUSBWrite(PipeHandle pipe, const void* data, std::uint32_t length,
                                        std::uint32_t* lengthSent, std::uint32_t timeoutMs) {
  if (lengthSent != nullptr)
    *lengthSent = 0;
  const Pipe* open = UsablePipe(pipe, false);
  if (open == nullptr)
    return Fail(ERROR_INVALID_HANDLE);
  // libusb takes a mutable buffer for both directions but only reads it for OUT transfers.
  auto* bytes = const_cast<unsigned char*>(static_cast<const unsigned char*>(data));
  return Transfer(*open, bytes, length, lengthSent, timeoutMs);
}

std::uint32_t LibusbLibrary::MPUSBRead(PipeHandle pipe, void* data, std::uint32_t length,
                                       std::uint32_t* lengthRead, std::uint32_t timeoutMs) {
  if (lengthRead != nullptr)
    *lengthRead = 0;
  const auto found = pipes_.find(pipe);
  if (found == pipes_.end() || (found->second.endpoint & 0x80) == 0) {
    return Fail(ERROR_INVALID_HANDLE);
  }
  // Nothing to read (the reply to a reset): done at once, without touching the bus.
  if (length == 0)
    return 1;
  const Pipe* open = UsablePipe(pipe, true);
  if (open == nullptr)
    return Fail(ERROR_INVALID_HANDLE);
  return Transfer(*open, static_cast<unsigned char*>(data), length, lengthRead, timeoutMs);
}

bool LibusbLibrary::MPUSBClose(PipeHandle pipe) {
  if (pipe == INVALID_HANDLE_VALUE)
    return false;
  if (pipes_.erase(pipe) == 0) {
    tLastError = ERROR_INVALID_HANDLE;
    return false;
  }
  return true;
}

}  // namespace vantro
