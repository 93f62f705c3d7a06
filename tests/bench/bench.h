// The emulated-firmware test bench: the very bytes of build/fwreport.efi run
// on an emulated AArch64 CPU (Unicorn) against a fake UEFI firmware whose
// every answer a test chooses. Firmware services are host functions reached
// through trampoline addresses that are never mapped: a call fetches from
// one, the emulation stops, the bench serves the call and resumes at the
// return address.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bench {

using Guid = std::array<uint8_t, 16>;

constexpr uint64_t kErrorBit = 1ULL << 63;
constexpr uint64_t kSuccess = 0;
constexpr uint64_t kLoadError = kErrorBit | 1;
constexpr uint64_t kInvalidParameter = kErrorBit | 2;
constexpr uint64_t kUnsupported = kErrorBit | 3;
constexpr uint64_t kOutOfResources = kErrorBit | 9;
constexpr uint64_t kNotFound = kErrorBit | 14;

// The handles the fake firmware hands out.
constexpr uint64_t kImageHandle = 0x1111000;
constexpr uint64_t kDeviceHandle = 0x2222000;
// The device-path records it hands out: the boot device's (HandleProtocol on
// the device handle) and the loaded image's FilePath.
constexpr uint64_t kDevicePathRecord = 0x10000700;
constexpr uint64_t kFilePathRecord = 0x10000780;
// Where the fake firmware's system table lies (read-only, like every record
// of the firmware's), and the stack's lowest byte (an unmapped page below).
constexpr uint64_t kSystemTableAddress = 0x10000000;
constexpr uint64_t kStackBottomAddress = 0x30000000;

// GUIDs in their in-memory form, written out from the UEFI specification's
// registry form.
Guid guid(const char *registry_form);
extern const Guid kDtbTableGuid, kAcpi20TableGuid, kAcpi10TableGuid, kSmbiosTableGuid,
    kSmbios3TableGuid, kLoadedImageGuid, kDevicePathToTextGuid, kDevicePathGuid;

// Everything the fake firmware hands the image, and every way it can fail.
// The defaults are a typical run.
struct Scenario {
  uint64_t load_address = 0x40000000;
  uint32_t revision = 0x00020046;
  std::vector<Guid> configuration_tables = {kAcpi20TableGuid, kSmbiosTableGuid};
  // NumberOfTableEntries, when it should differ from the table's length.
  std::optional<uint64_t> number_of_table_entries;

  uint64_t loaded_image_status = kSuccess;         // HandleProtocol on the image handle
  uint64_t device_path_to_text_status = kSuccess;  // LocateProtocol
  uint64_t device_path_status = kSuccess;          // HandleProtocol on the device handle
  bool has_device_handle = true;
  bool has_file_path = true;

  // The conversions' results; nullopt makes ConvertDevicePathToText return null.
  std::optional<std::u16string> device_text = u"PciRoot(0x0)/Pci(0x1,0x0)/HD(1,MBR,0x0,0x0,0x1)";
  std::optional<std::u16string> file_text = u"\\EFI\\BOOT\\BOOTAA64.EFI";
  // FreePool's status, by call (calls past the end succeed).
  std::vector<uint64_t> free_pool_status;

  // Load options: bytes placed so that they end against an unmapped page;
  // LoadOptionsSize is load_options_size when set, else the bytes' length.
  std::vector<uint8_t> load_options;
  std::optional<uint32_t> load_options_size;
  bool load_options_null = false;

  bool exit_returns = false;
  uint64_t exit_return_value = kSuccess;

  // Bytes to load instead of the built image (a deliberately broken copy).
  std::vector<uint8_t> image_override;
};

struct ExitCall {
  uint64_t image_handle, status, exit_data_size, exit_data;
};

struct Conversion {
  uint64_t device_path;
  uint8_t display_only, allow_shortcuts;
};

struct Result {
  std::vector<std::u16string> console;  // one entry per OutputString call
  std::vector<ExitCall> exits;
  std::optional<uint64_t> returned;  // the entry point's status, when it returned
  std::vector<Conversion> conversions;
  std::vector<uint64_t> frees;  // every FreePool argument, in order
  std::vector<std::string> violations;
  uint64_t instructions = 0;  // executed inside the image
  uint64_t max_stack = 0;     // deepest stack use, bytes below the entry SP

  std::u16string transcript() const;  // the console entries joined
  std::string text() const;           // the same, as UTF-8
  // The status the firmware received: Exit's argument, else the return value.
  std::optional<uint64_t> status() const;
};

// What the bench reads of a PE32+ header: the one place it is parsed.
struct PeSection {
  std::string name;
  uint32_t virtual_size, virtual_address, characteristics;
};
struct PeView {
  uint32_t entry = 0;          // AddressOfEntryPoint
  uint32_t size_of_image = 0;  // SizeOfImage
  std::vector<PeSection> sections;
};
PeView pe_view(const std::vector<uint8_t> &file);

// The built image, loaded once per process: its file bytes, ELF symbols and header.
struct Image {
  std::vector<uint8_t> file;
  std::map<std::string, uint64_t> symbols;
  std::map<std::string, uint64_t> sizes;  // function and object symbols' sizes
  PeView pe;
};
const Image &image();

// Runs the image from its entry point against the scenario's firmware.
Result run(const Scenario &scenario);

// A machine with the image loaded and a bare firmware, for calling the
// image's internal routines through their ELF symbols. Scratch memory is read-
// write and is followed by an unmapped page.
class Machine {
 public:
  explicit Machine(const Image &image, uint64_t load_address = 0x40000000,
                   const std::vector<uint8_t> *patched = nullptr);
  ~Machine();
  Machine(const Machine &) = delete;
  Machine &operator=(const Machine &) = delete;

  // Calls symbol with up to eight arguments; returns x0. Violations land in
  // violations(); a faulting call returns 0.
  uint64_t call(const std::string &symbol, std::vector<uint64_t> args);

  static constexpr uint64_t kScratch = 0x70000000;
  static constexpr uint64_t kScratchSize = 0x10000;
  static constexpr uint64_t kUnmapped = kScratch + kScratchSize;

  void write(uint64_t address, const void *data, size_t size);
  std::vector<uint8_t> read(uint64_t address, size_t size);
  uint64_t read64(uint64_t address);
  const std::vector<std::string> &violations() const;
  uint64_t base() const;

  struct State;

 private:
  std::unique_ptr<State> state_;  // closes the emulator however construction ends
  friend Result run(const Scenario &scenario);
};

std::string hex(uint64_t value);

}  // namespace bench
