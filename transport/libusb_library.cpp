#include "transport/libusb_library.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>

#include "core/hex_digits.h"

namespace vantro {
namespace {

// The calling thread's last-error code, as the operating system keeps one per thread, and
// what libusb said of it.
thread_local std::uint32_t tLastError = ERROR_SUCCESS;
thread_local UsbErrorDetail tLastDetail;

// Returns 0, the failure result of the count, read and write calls, so that they can end with
// "return Fail(...)". Code and detail are replaced together: without a detail given, the one of an
// earlier failure is cleared.
std::uint32_t Fail(std::uint32_t error, UsbErrorDetail detail = {}) {
  tLastError = error;
  tLastDetail = std::move(detail);
  return 0;
}

// The same for a step of the open: the code itself, for the step's caller.
std::uint32_t Refuse(std::uint32_t error, UsbErrorDetail detail = {}) {
  Fail(error, std::move(detail));
  return error;
}

// The same for MPUSBOpen, where failure is INVALID_HANDLE_VALUE and not 0.
PipeHandle FailOpen(std::uint32_t error, UsbErrorDetail detail = {}) {
  Fail(error, std::move(detail));
  return INVALID_HANDLE_VALUE;
}

std::string EndpointText(std::uint8_t endpoint) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", endpoint);
  return text;
}

// What a failed transfer means, in the words of the device and its endpoint.
UsbErrorDetail TransferDetail(libusb::Result result, const char* call, std::uint8_t endpoint,
                              bool gone, std::uint32_t timeoutMs) {
  const bool in = (endpoint & 0x80) != 0;
  const std::string direction = in ? "a read" : "a write";
  const std::string at = EndpointText(endpoint);
  std::string what;
  if (gone) {
    what = "the device left the bus during " + direction + " on endpoint " + at;
  } else if (result == libusb::Result::Pipe) {
    what = "the device stalled endpoint " + at + " on " + direction;
  } else if (result == libusb::Result::Timeout) {
    what = "endpoint " + at + " did not answer " + direction + " within " +
           std::to_string(timeoutMs) + " ms";
  } else if (result == libusb::Result::Overflow) {
    what = "the device sent more than was asked for on endpoint " + at;
  } else {
    what = direction + " on endpoint " + at + " failed";
  }
  return UsbErrorDetail{libusb::ErrorName(result), call, what};
}

// A libusb call of the open that failed.
UsbErrorDetail OpenDetail(libusb::Result result, const char* call, const std::string& what) {
  return UsbErrorDetail{libusb::ErrorName(result), call, what};
}

bool ParseHex16(const char* text, std::uint16_t* value) {
  // Reads exactly four digits, high one first: "1a2B" grows as 0x1, 0x1A, 0x1A2, 0x1A2B. The
  // output is written only when all four are good.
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

// A text shorter than the prefix ends the loop at its terminator, which differs from the prefix
// character there, so nothing beyond it is read. The casts matter because tolower is undefined for
// negative char values.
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
std::string PlaceOf(const libusb::ListedDevice& device, std::vector<std::uint8_t>* sortKey) {
  std::string place = std::to_string(device.bus);
  sortKey->assign(1, device.bus);
  for (std::size_t p = 0; p < device.ports.size(); ++p) {
    place.push_back(p == 0 ? '-' : '.');
    place.append(std::to_string(device.ports[p]));
    sortKey->push_back(device.ports[p]);
  }
  return place;
}

// Error of a failed libusb_open or claim.
std::uint32_t OpenError(libusb::Result result) {
  switch (result) {
    case libusb::Result::Access:
      return ERROR_ACCESS_DENIED;
    case libusb::Result::NoDevice:
      return ERROR_FILE_NOT_FOUND;
    case libusb::Result::Busy:
      return ERROR_BUSY;
#ifdef _WIN32
    // libusb's Windows backend opens only a device bound to WinUSB (or libusbK, libusb0):
    // another driver is NOT_SUPPORTED at the open, an interface bound to none NOT_FOUND at the
    // claim.
    case libusb::Result::NotSupported:
    case libusb::Result::NotFound:
      return ERROR_NOT_SUPPORTED;
#else
    case libusb::Result::NotFound:
      return ERROR_FILE_NOT_FOUND;
#endif
    default:
      return ERROR_GEN_FAILURE;
  }
}

}  // namespace

bool ParseDeviceId(const char* deviceId, std::uint16_t* vendor, std::uint16_t* product) {
  // 17 is 4 for "vid_", 4 digits, 5 for "&pid_" and 4 digits, which puts the parts at offsets 0,
  // 4, 8 and 13. Checking the length first keeps those offsets inside the string. When the product
  // part is bad, *vendor may already be written, so the outputs count only on true.
  if (deviceId == nullptr || std::strlen(deviceId) != 17)
    return false;
  return StartsWithNoCase(deviceId, "vid_") && ParseHex16(deviceId + 4, vendor) &&
         StartsWithNoCase(deviceId + 8, "&pid_") && ParseHex16(deviceId + 13, product);
}

bool ParseEndpointName(const char* endpoint, std::uint8_t* number) {
  if (endpoint == nullptr || !StartsWithNoCase(endpoint, "\\MCHP_EP"))
    return false;
  // The prefix is 8 characters long, the escaped backslash counting as one.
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
  // Refuses "0", "16" and a leading zero, so each endpoint has one spelling: "1" is accepted and
  // "01" is not.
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
  // Pipes own nothing in libusb, so clearing the table is enough. DropLink must run while context_
  // is still held: this may be the last library that shares the context, and the handle has to be
  // closed before libusb_exit.
  pipes_.clear();
  DropLink();
}

std::uint32_t LibusbLibrary::MPUSBGetDLLVersion() {
  const libusb::Version version = libusb::LibraryVersion();
  const std::uint32_t minor = version.minor > 0xFF ? 0xFF : version.minor;
  const std::uint32_t micro = version.micro > 0xFF ? 0xFF : version.micro;
  return kLayerVersion << 16 | minor << 8 | micro;
}

std::string LibusbLibrary::LibusbVersionText() {
  const libusb::Version version = libusb::LibraryVersion();
  return "libusb " + std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
         std::to_string(version.micro) + "." + std::to_string(version.nano);
}

std::uint32_t LibusbLibrary::GetLastError() const {
  // A call that succeeds does not reset the code, so it is worth reading only straight after a
  // failure on the same thread.
  return tLastError;
}

UsbErrorDetail LibusbLibrary::LastErrorDetail() const {
  return tLastDetail;
}

void LibusbLibrary::PumpEvents() {
  context_->PumpEvents();
}

bool LibusbLibrary::Departed() const {
  // Joins the two sources of departure news: deviceLeft_, set by a device count, and the hot-plug
  // mark in the shared context. Tokens start at 1, so a watch_ of 0 means that nothing is watched.
  // Once true for a link it stays true until DropLink.
  return deviceLeft_ || (watch_ != 0 && context_->Left(watch_));
}

LibusbLibrary::DeviceList::DeviceList(libusb::Context* context, std::uint16_t vendor,
                                      std::uint16_t product,
                                      const std::optional<std::string>& place,
                                      libusb::Device* sought) {
  std::vector<libusb::ListedDevice> matching;
  if (!libusb::ListDevices(context, vendor, product, sought, &matching, &soughtPresent_))
    return;
  ok_ = true;
  for (libusb::ListedDevice& listed : matching) {
    AttachedDevice attached;
    attached.place = PlaceOf(listed, &attached.sortKey);
    if (place && attached.place != *place)
      continue;
    attached.device = std::move(listed.device);
    devices_.push_back(std::move(attached));
  }
  std::sort(devices_.begin(), devices_.end(),
            [](const AttachedDevice& a, const AttachedDevice& b) { return a.sortKey < b.sortKey; });
}

std::vector<std::string> LibusbLibrary::DevicePlaces(const char* deviceId) {
  std::uint16_t vendor = 0;
  std::uint16_t product = 0;
  if (!ParseDeviceId(deviceId, &vendor, &product) || context_->get() == nullptr)
    return {};
  DeviceList list(context_->get(), vendor, product, place_);
  std::vector<std::string> places;
  for (const AttachedDevice& attached : list.devices())
    places.push_back(attached.place);
  return places;
}

bool LibusbLibrary::WaitForPlacesChange(const char* deviceId, std::chrono::milliseconds timeout) {
  if (!context_->HotplugEvents())
    return UsbLibrary::WaitForPlacesChange(deviceId, timeout);
  // Any device's event wakes the wait; only a change of the matching devices' places counts.
  std::uint64_t seen = context_->HotplugEventCount();
  const std::vector<std::string> before = DevicePlaces(deviceId);
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero())
      return false;
    if (!context_->WaitForHotplugEvent(seen, std::chrono::ceil<std::chrono::milliseconds>(left)))
      return false;
    seen = context_->HotplugEventCount();
    if (DevicePlaces(deviceId) != before)
      return true;
  }
}

std::uint32_t LibusbLibrary::MPUSBGetDeviceCount(const char* deviceId) {
  std::uint16_t vendor = 0;
  std::uint16_t product = 0;
  if (!ParseDeviceId(deviceId, &vendor, &product))
    return Fail(ERROR_FILE_NOT_FOUND);
  if (context_->get() == nullptr)
    return Fail(ERROR_GEN_FAILURE);

  DeviceList list(context_->get(), vendor, product, place_, device_.get());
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
  // The library holds one device at a time. Asking for another instance or another ID makes
  // MPUSBOpen drop the present link, and the pipes opened on it go stale.
  return handle_ != nullptr && !Departed() && instance == instance_ && vendor == vendor_ &&
         product == product_;
}

void LibusbLibrary::EndOperation() {
  if (handle_ != nullptr && claimed_ && !Departed())
    libusb::ReleaseInterface(handle_.get(), interface_);
  claimed_ = false;
}

// Claims the interface of the open device, unless this library holds it already.
std::uint32_t LibusbLibrary::Claim() {
  if (claimed_)
    return ERROR_SUCCESS;
  const libusb::Result result = libusb::ClaimInterface(handle_.get(), interface_);
  if (result != libusb::Result::Success) {
    return Refuse(OpenError(result),
                  OpenDetail(result, "libusb_claim_interface",
                             "interface " + std::to_string(interface_) + " could not be claimed"));
  }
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
      const libusb::Result result =
          endpoint.interrupt
              ? libusb::InterruptTransfer(handle_.get(), address, scratch.data(),
                                          static_cast<int>(scratch.size()), &done, kDrainTimeoutMs)
              : libusb::BulkTransfer(handle_.get(), address, scratch.data(),
                                     static_cast<int>(scratch.size()), &done, kDrainTimeoutMs);
      if (result != libusb::Result::Success || done == 0)
        break;
    }
  }
}

void LibusbLibrary::DropLink() {
  if (handle_ != nullptr && claimed_ && !Departed())
    libusb::ReleaseInterface(handle_.get(), interface_);
  handle_.reset();
  device_.reset();
  if (watch_ != 0) {
    context_->Unwatch(watch_);
    watch_ = 0;
  }
  interface_ = -1;
  claimed_ = false;
  endpoints_.clear();
  deviceLeft_ = false;
}

std::uint32_t LibusbLibrary::FindDevice(std::uint32_t instance, std::uint16_t vendor,
                                        std::uint16_t product, libusb::DeviceRef& found) const {
  DeviceList list(context_->get(), vendor, product, place_);
  if (!list.ok())
    return Refuse(ERROR_GEN_FAILURE,
                  UsbErrorDetail{"", "libusb_get_device_list", "the bus could not be listed"});
  if (instance >= list.devices().size())
    return Refuse(ERROR_FILE_NOT_FOUND);
  found = std::move(list.devices()[instance].device);
  return ERROR_SUCCESS;
}

std::uint32_t LibusbLibrary::FindInterface(libusb::Device* device, std::uint8_t endpointNumber,
                                           InterfaceChoice& choice) {
  std::vector<libusb::InterfaceSetting> settings;
  const libusb::Result result = libusb::ActiveConfigInterfaces(device, &settings);
  if (result != libusb::Result::Success) {
    return Refuse(ERROR_GEN_FAILURE, OpenDetail(result, "libusb_get_active_config_descriptor",
                                                "the device's configuration could not be read"));
  }
  // The interface (and alternate setting) that carries the endpoint, from the descriptors the
  // system already holds.
  for (const libusb::InterfaceSetting& setting : settings) {
    const bool carries = std::any_of(
        setting.endpoints.begin(), setting.endpoints.end(),
        [&](const libusb::EndpointDescriptor& e) { return (e.address & 0x0F) == endpointNumber; });
    if (!carries)
      continue;
    choice.number = setting.number;
    choice.alternate = setting.alternate;
    for (const libusb::EndpointDescriptor& endpoint : setting.endpoints) {
      if (endpoint.type == libusb::TransferType::Bulk ||
          endpoint.type == libusb::TransferType::Interrupt) {
        choice.endpoints[endpoint.address] =
            Endpoint{endpoint.address, endpoint.type == libusb::TransferType::Interrupt};
      }
    }
    return ERROR_SUCCESS;
  }
  return Refuse(ERROR_FILE_NOT_FOUND);
}

std::uint32_t LibusbLibrary::OpenAndClaim(libusb::Device* device, const InterfaceChoice& choice,
                                          libusb::HandleRef& opened) {
  libusb::HandleRef handle;
  libusb::Result result = libusb::Open(device, &handle);
  if (result != libusb::Result::Success)
    return Refuse(OpenError(result),
                  OpenDetail(result, "libusb_open", "the device could not be opened"));
  // A kernel driver bound to the interface must let go of it first (Linux; elsewhere libusb
  // reports that it does not know of drivers).
  if (libusb::KernelDriverActive(handle.get(), choice.number)) {
    result = libusb::DetachKernelDriver(handle.get(), choice.number);
    if (result != libusb::Result::Success && result != libusb::Result::NotFound) {
      return Refuse(OpenError(result),
                    OpenDetail(result, "libusb_detach_kernel_driver",
                               "the kernel driver would not let go of interface " +
                                   std::to_string(choice.number)));
    }
  }
  result = libusb::ClaimInterface(handle.get(), choice.number);
  if (result != libusb::Result::Success) {
    return Refuse(OpenError(result), OpenDetail(result, "libusb_claim_interface",
                                                "interface " + std::to_string(choice.number) +
                                                    " could not be claimed"));
  }
  if (choice.alternate != 0) {
    result = libusb::SetAlternateSetting(handle.get(), choice.number, choice.alternate);
    if (result != libusb::Result::Success) {
      return Refuse(OpenError(result),
                    OpenDetail(result, "libusb_set_interface_alt_setting",
                               "the alternate setting " + std::to_string(choice.alternate) +
                                   " could not be chosen"));
    }
  }
  opened = std::move(handle);
  return ERROR_SUCCESS;
}

std::uint32_t LibusbLibrary::OpenLink(std::uint32_t instance, std::uint16_t vendor,
                                      std::uint16_t product, std::uint8_t endpointNumber) {
  libusb::DeviceRef found;
  InterfaceChoice choice;
  libusb::HandleRef handle;
  if (const std::uint32_t error = FindDevice(instance, vendor, product, found))
    return error;
  if (const std::uint32_t error = FindInterface(found.get(), endpointNumber, choice))
    return error;
  if (const std::uint32_t error = OpenAndClaim(found.get(), choice, handle))
    return error;

  watch_ = context_->Watch(found.get());
  device_ = std::move(found);
  handle_ = std::move(handle);
  interface_ = choice.number;
  claimed_ = true;
  instance_ = instance;
  vendor_ = vendor;
  product_ = product;
  endpoints_ = std::move(choice.endpoints);
  deviceLeft_ = false;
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
  // The endpoint number is used to choose an interface only when the device is opened. On a usable
  // link, the endpoint is looked up in the interface already claimed.
  if (!LinkUsable(instance, vendor, product)) {
    DropLink();
    if (OpenLink(instance, vendor, product, number) != ERROR_SUCCESS)
      return INVALID_HANDLE_VALUE;
  }
  // The first open of an operation takes the claim that the end of the last one released.
  if (Claim() != ERROR_SUCCESS)
    return INVALID_HANDLE_VALUE;

  // For endpoint 1 this gives 0x81 to read and 0x01 to write.
  const std::uint8_t address =
      static_cast<std::uint8_t>(number | (direction == ReadDirection ? 0x80 : 0x00));
  const auto found = endpoints_.find(address);
  if (found == endpoints_.end())
    return FailOpen(ERROR_FILE_NOT_FOUND,
                    UsbErrorDetail{"", "", "the device has no endpoint " + EndpointText(address)});
  // The counter only goes up, so the number of a closed pipe is not handed to the next one, and a
  // late use of it is refused.
  const PipeHandle pipe = nextPipe_++;
  pipes_[pipe] = Pipe{address, found->second.interrupt, link_};
  return pipe;
}

UsbErrorDetail LibusbLibrary::StalePipeDetail() const {
  // No libusb call was made, so the error name and the call are empty.
  return UsbErrorDetail{"", "", "the pipe belongs to a device that has left the bus"};
}

const LibusbLibrary::Pipe* LibusbLibrary::UsablePipe(PipeHandle handle, bool in) const {
  const auto found = pipes_.find(handle);
  // The direction is part of the check: a write on a pipe opened for reading is refused like an
  // unknown handle.
  if (found == pipes_.end() || ((found->second.endpoint & 0x80) != 0) != in)
    return nullptr;
  if (handle_ == nullptr || found->second.link != link_)
    return nullptr;
  // Points into pipes_ and is valid until that entry is erased. DropLink leaves the table alone,
  // so Transfer may still read the pipe after dropping the link.
  return &found->second;
}

std::uint32_t LibusbLibrary::Transfer(const Pipe& pipe, unsigned char* data, std::uint32_t length,
                                      std::uint32_t* transferred, std::uint32_t timeoutMs) {
  if (length > static_cast<std::uint32_t>(INT_MAX))
    return Fail(ERROR_GEN_FAILURE);
  // A pipe opened before the end of an operation: its transfer needs the claim again.
  if (Claim() != ERROR_SUCCESS)
    return 0;
  int done = 0;
  const char* call = pipe.interrupt ? "libusb_interrupt_transfer" : "libusb_bulk_transfer";
  const libusb::Result result =
      pipe.interrupt ? libusb::InterruptTransfer(handle_.get(), pipe.endpoint, data,
                                                 static_cast<int>(length), &done, timeoutMs)
                     : libusb::BulkTransfer(handle_.get(), pipe.endpoint, data,
                                            static_cast<int>(length), &done, timeoutMs);
  if (transferred != nullptr)
    *transferred = done > 0 ? static_cast<std::uint32_t>(done) : 0;
  if (result == libusb::Result::Success)
    return 1;

  bool gone = result == libusb::Result::NoDevice || result == libusb::Result::NotFound;
  if (result == libusb::Result::Io) {
    PumpEvents();
    gone = Departed();
  }
  if (gone) {
    // The handle belongs to a device that is no longer there: drop it, every pipe on it is
    // stale now, and the next open finds the device again.
    DropLink();
    return Fail(ERROR_INVALID_HANDLE, TransferDetail(result, call, pipe.endpoint, true, timeoutMs));
  }
  if (result == libusb::Result::Timeout)
    return Fail(ERROR_SEM_TIMEOUT, TransferDetail(result, call, pipe.endpoint, false, timeoutMs));
  if (result == libusb::Result::Pipe) {
    // The handle outlives the pipe: a halted endpoint would refuse every later exchange until
    // the device re-enumerates. Clearing it is no retry; this transfer still fails.
    libusb::ClearHalt(handle_.get(), pipe.endpoint);
  }
  return Fail(ERROR_GEN_FAILURE, TransferDetail(result, call, pipe.endpoint, false, timeoutMs));
}

std::uint32_t LibusbLibrary::MPUSBWrite(PipeHandle pipe, const void* data, std::uint32_t length,
                                        std::uint32_t* lengthSent, std::uint32_t timeoutMs) {
  // Zeroed before any check, so a refused call reports 0 bytes and not what the caller's variable
  // held.
  if (lengthSent != nullptr)
    *lengthSent = 0;
  const Pipe* open = UsablePipe(pipe, false);
  if (open == nullptr)
    return Fail(ERROR_INVALID_HANDLE, StalePipeDetail());
  // libusb takes a mutable buffer for both directions but only reads it for OUT transfers.
  auto* bytes = const_cast<unsigned char*>(static_cast<const unsigned char*>(data));
  return Transfer(*open, bytes, length, lengthSent, timeoutMs);
}

std::uint32_t LibusbLibrary::MPUSBRead(PipeHandle pipe, void* data, std::uint32_t length,
                                       std::uint32_t* lengthRead, std::uint32_t timeoutMs) {
  if (lengthRead != nullptr)
    *lengthRead = 0;
  // The handle and its direction are checked here, ahead of UsablePipe, so that a read of length 0
  // still succeeds on a pipe whose device has left, while an unknown or OUT pipe is refused even
  // then.
  const auto found = pipes_.find(pipe);
  if (found == pipes_.end() || (found->second.endpoint & 0x80) == 0) {
    return Fail(ERROR_INVALID_HANDLE);
  }
  // Nothing to read (the reply to a reset): done at once, without touching the bus.
  if (length == 0)
    return 1;
  const Pipe* open = UsablePipe(pipe, true);
  if (open == nullptr)
    return Fail(ERROR_INVALID_HANDLE, StalePipeDetail());
  return Transfer(*open, static_cast<unsigned char*>(data), length, lengthRead, timeoutMs);
}

bool LibusbLibrary::MPUSBClose(PipeHandle pipe) {
  // Leaves the last-error code alone, so a caller that closes the result of a failed open can
  // still ask why the open failed.
  if (pipe == INVALID_HANDLE_VALUE)
    return false;
  // Removes the table entry only; the device, its handle and the claim stay for the next open. A
  // stale pipe closes in the same way as a live one, and closing one twice is an error.
  if (pipes_.erase(pipe) == 0) {
    tLastError = ERROR_INVALID_HANDLE;
    return false;
  }
  return true;
}

}  // namespace vantro
