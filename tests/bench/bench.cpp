/*
 * Runs the built image on an emulated ARM64 CPU against a fake firmware and records what it did.
 * The image and the symbols of its linked ELF are loaded once; each Machine then gets its own
 * Unicorn engine with the image, stack, pool and firmware records mapped under strict page rights.
 * Services are addresses in a page left unmapped, so a call stops the CPU, execute() hands the
 * slot number to a handler, and the CPU resumes at the return address. Hooks and services add what
 * they object to, as text, to one shared list of violations. run() plays a whole scenario through
 * FakeFirmware, while Machine::call runs a single function and allows no services.
 */
#include "bench.h"

#include <elf.h>
#include <unicorn/unicorn.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>

#ifndef FWREPORT_EFI
#error "FWREPORT_EFI must name the built image"
#endif
#ifndef FWREPORT_ELF
#error "FWREPORT_ELF must name the linked ELF"
#endif

namespace bench {

// The longest result is "0x", sixteen digits and the NUL, 19 characters, so the 24-byte buffer
// holds any value.
std::string hex(uint64_t value) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llX", (unsigned long long)value);
  return buf;
}

// Turns the written form of a GUID into its 16 bytes in memory. The first three fields are stored
// little-endian and the last eight bytes in written order, so b1b621d5-f19c-41a5-830b-... becomes
// d5 21 b6 b1, 9c f1, a5 41, 83 0b and so on. Text that does not yield all eleven fields throws.
Guid guid(const char *s) {
  unsigned a, b, c, d[8];
  if (std::sscanf(s, "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &a, &b, &c, &d[0], &d[1], &d[2],
                  &d[3], &d[4], &d[5], &d[6], &d[7]) != 11)
    throw std::invalid_argument(s);
  Guid g{};
  for (int i = 0; i < 4; ++i) g[i] = uint8_t(a >> (8 * i));
  for (int i = 0; i < 2; ++i) g[4 + i] = uint8_t(b >> (8 * i));
  for (int i = 0; i < 2; ++i) g[6 + i] = uint8_t(c >> (8 * i));
  for (int i = 0; i < 8; ++i) g[8 + i] = uint8_t(d[i]);
  return g;
}

// These are filled in by guid() while the program starts, so an initialiser in another source file
// cannot count on them being ready.
const Guid kDtbTableGuid = guid("b1b621d5-f19c-41a5-830b-d9152c69aae0");
const Guid kAcpi20TableGuid = guid("8868e871-e4f1-11d3-bc22-0080c73c8881");
const Guid kAcpi10TableGuid = guid("eb9d2d30-2d88-11d3-9a16-0090273fc14d");
const Guid kSmbiosTableGuid = guid("eb9d2d31-2d88-11d3-9a16-0090273fc14d");
const Guid kSmbios3TableGuid = guid("f2fd1544-9794-4a2c-992e-e5bbcf20e394");
const Guid kLoadedImageGuid = guid("5b1b31a1-9562-11d2-8e3f-00a0c969723b");
const Guid kDevicePathToTextGuid = guid("8b843e20-8132-4852-90cc-551a4e4a7f1c");
const Guid kDevicePathGuid = guid("09576e91-6d3f-11d2-8e39-00a0c969723b");

// Joins the pieces in the order of the calls, so a comparison does not depend on how the image
// split a line between OutputString calls.
std::u16string Result::transcript() const {
  std::u16string all;
  for (const auto &piece : console) all += piece;
  return all;
}

// Converts the transcript to UTF-8, each 16-bit unit on its own: one byte below 0x80, two below
// 0x800, otherwise three. For example 0xE9 becomes 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
std::string Result::text() const {
  std::string out;
  for (char16_t c : transcript()) {
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The first Exit call decides. The entry point's return value counts only when Exit was not
// called, and the result is empty when neither happened, as after a fault that ended the run.
std::optional<uint64_t> Result::status() const {
  if (!exits.empty()) return exits.front().status;
  return returned;
}

// ---------------------------------------------------------------------------
// The image as built.

namespace {

std::vector<uint8_t> slurp(const char *path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error(std::string("cannot read ") + path);
  return {std::istreambuf_iterator<char>(f), {}};
}

// Copies a record out of the file bytes instead of casting a pointer, because the offset need not
// be aligned for T. The bytes are taken in the host's order, so the little-endian file formats
// read here need a little-endian host.
template <typename T>
T get(const std::vector<uint8_t> &data, size_t offset) {
  if (offset + sizeof(T) > data.size()) throw std::runtime_error("read out of bounds");
  T value;
  std::memcpy(&value, data.data() + offset, sizeof(T));
  return value;
}

// The symbol table of the linked image, read with the host's <elf.h> records.
void elf_symbols(const std::vector<uint8_t> &elf, Image &img) {
  auto eh = get<Elf64_Ehdr>(elf, 0);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_ident[EI_DATA] != ELFDATA2LSB)
    throw std::runtime_error("not an ELF64 little-endian file");
  for (unsigned i = 0; i < eh.e_shnum; ++i) {
    auto sh = get<Elf64_Shdr>(elf, eh.e_shoff + size_t(i) * eh.e_shentsize);
    // Only the full symbol table is read, since hidden functions, which the tests call by name,
    // are not exported to a dynamic one.
    if (sh.sh_type != SHT_SYMTAB) continue;
    // For a symbol table sh_link is the section index of its string table, and st_name is an
    // offset into that table.
    auto strings = get<Elf64_Shdr>(elf, eh.e_shoff + size_t(sh.sh_link) * eh.e_shentsize);
    for (uint64_t at = sh.sh_offset; at + sizeof(Elf64_Sym) <= sh.sh_offset + sh.sh_size;
         at += sizeof(Elf64_Sym)) {
      auto sym = get<Elf64_Sym>(elf, at);
      const char *name =
          reinterpret_cast<const char *>(elf.data() + strings.sh_offset + sym.st_name);
      // Unnamed entries, such as the reserved first one, cannot be looked up and are skipped.
      // Should a name occur twice, the later entry replaces the earlier.
      if (!*name) continue;
      // Machine::call adds this value to the load address, so it relies on the ELF being linked at
      // address 0 with the same layout as the PE image.
      img.symbols[name] = sym.st_value;
      img.sizes[name] = sym.st_size;
    }
  }
}

// PE32+ offsets (PE/COFF specification): e_lfanew in the DOS header; after
// the "PE\0\0" signature the COFF file header, then the optional header.
constexpr size_t kLfanew = 0x3C;
constexpr size_t kSignatureSize = 4;
// The offsets have different starting points: kCoff ones count from the file header, kOpt ones
// from the optional header, and kSection ones from a section's own 40-byte entry.
constexpr size_t kCoffNumberOfSections = 2, kCoffSizeOfOptionalHeader = 16, kCoffSize = 20;
constexpr size_t kOptAddressOfEntryPoint = 16, kOptSizeOfImage = 56;
constexpr uint32_t kScnMemExecute = 0x20000000, kScnMemWrite = 0x80000000;
constexpr size_t kSectionSize = 40, kSectionVirtualSize = 8, kSectionVirtualAddress = 12,
                 kSectionCharacteristics = 36;

}  // namespace

// Walks the headers in file order: e_lfanew leads to the signature, the file header follows it,
// then the optional header, then the section table. It works on any bytes passed in, so a patched
// image is described by its own headers. Reads beyond the end of the file throw.
PeView pe_view(const std::vector<uint8_t> &file) {
  PeView v;
  size_t coff = get<uint32_t>(file, kLfanew) + kSignatureSize;
  size_t optional = coff + kCoffSize;
  uint16_t count = get<uint16_t>(file, coff + kCoffNumberOfSections);
  // The section table starts where the optional header ends, and that header's size is stored in
  // the file header, not fixed.
  size_t table = optional + get<uint16_t>(file, coff + kCoffSizeOfOptionalHeader);
  v.entry = get<uint32_t>(file, optional + kOptAddressOfEntryPoint);
  v.size_of_image = get<uint32_t>(file, optional + kOptSizeOfImage);
  for (unsigned i = 0; i < count; ++i) {
    size_t at = table + i * kSectionSize;
    if (at + kSectionSize > file.size()) throw std::runtime_error("section table out of bounds");
    PeSection sec;
    // A section name of exactly eight characters has no NUL after it, so the length is capped at
    // eight.
    sec.name.assign(reinterpret_cast<const char *>(file.data() + at),
                    strnlen(reinterpret_cast<const char *>(file.data() + at), 8));
    sec.virtual_size = get<uint32_t>(file, at + kSectionVirtualSize);
    sec.virtual_address = get<uint32_t>(file, at + kSectionVirtualAddress);
    sec.characteristics = get<uint32_t>(file, at + kSectionCharacteristics);
    v.sections.push_back(sec);
  }
  return v;
}

// The files are read on the first call and shared afterwards. If loading throws, the static stays
// uninitialised and the next call tries again.
const Image &image() {
  static const Image loaded = [] {
    Image img;
    img.file = slurp(FWREPORT_EFI);
    elf_symbols(slurp(FWREPORT_ELF), img);
    img.pe = pe_view(img.file);
    return img;
  }();
  return loaded;
}

// ---------------------------------------------------------------------------
// The machine.

namespace {

constexpr uint64_t kPage = 0x1000;
// Firmware records, read-only to the image.
constexpr uint64_t kFirmware = kSystemTableAddress;
constexpr uint64_t kFirmwareSize = 0x10000;
// Service trampolines: never mapped, so that calling one stops the CPU.
constexpr uint64_t kTrampolines = 0x20000000;
// This return address lies in the trampoline page too, so returning stops the CPU just as a
// service call does. It is slot 0xFF0 / 8 = 510, far above the highest service slot, 0x40 + 0x2F =
// 0x6F.
constexpr uint64_t kReturnToFirmware = kTrampolines + 0xFF0;
// The stack, with an unmapped guard page below it.
constexpr uint64_t kStackBottom = kStackBottomAddress;
constexpr uint64_t kStackSize = 0x10000;
constexpr uint64_t kStackTop = kStackBottom + kStackSize;
// Pool memory the conversions hand out, readable and writable.
constexpr uint64_t kPool = 0x50000000;
constexpr uint64_t kPoolSize = 0x40000;
// Load options end against the unmapped page at kOptionsEnd.
constexpr uint64_t kOptions = 0x60000000;
constexpr uint64_t kOptionsSize = 0x20000;
constexpr uint64_t kOptionsEnd = kOptions + kOptionsSize;

// The count is kept in the machine's state and is not reset between runs, so repeated
// Machine::call uses on one machine share this limit.
constexpr uint64_t kMaxInstructions = 5'000'000;

// Firmware layout inside kFirmware.
constexpr uint64_t kSystemTable = kFirmware + 0x000;
constexpr uint64_t kBootServices = kFirmware + 0x100;
constexpr uint64_t kConOut = kFirmware + 0x400;
constexpr uint64_t kLoadedImage = kFirmware + 0x500;
constexpr uint64_t kToText = kFirmware + 0x600;
constexpr uint64_t kDevicePath = kDevicePathRecord;
constexpr uint64_t kFilePath = kFilePathRecord;
static_assert(kDevicePath >= kFirmware && kFilePath + 0x80 <= kFirmware + kFirmwareSize,
              "the device-path records lie in the firmware's read-only records");
// From here to the end of the firmware records there are 0xF000 bytes, room for 2560 entries of 24
// bytes.
constexpr uint64_t kConfigTable = kFirmware + 0x1000;

// Record members the fake firmware fills, at their byte offsets as the UEFI
// specification lays them out for 64-bit machines. Written out here on
// purpose, apart from firmware/uefi.h: the bench checks the image's records
// against the standard, not against themselves.
namespace st {  // EFI_SYSTEM_TABLE
constexpr uint64_t Signature = 0x00, Revision = 0x08, ConOut = 0x40, BootServices = 0x60,
                   NumberOfTableEntries = 0x68, ConfigurationTable = 0x70;
}
namespace bs {  // EFI_BOOT_SERVICES
constexpr uint64_t Signature = 0x00, FreePool = 0x48, HandleProtocol = 0x98, Exit = 0xD8,
                   LocateProtocol = 0x140, End = 0x180;
}
namespace ct {  // EFI_CONFIGURATION_TABLE
constexpr uint64_t VendorGuid = 0x00, VendorTable = 0x10, Size = 24;
}
namespace out {  // EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL
constexpr uint64_t Reset = 0x00, OutputString = 0x08;
}
namespace totext {  // EFI_DEVICE_PATH_TO_TEXT_PROTOCOL
constexpr uint64_t ConvertDeviceNodeToText = 0x00, ConvertDevicePathToText = 0x08;
}
namespace li {  // EFI_LOADED_IMAGE_PROTOCOL
constexpr uint64_t DeviceHandle = 0x18, FilePath = 0x20, LoadOptionsSize = 0x30, LoadOptions = 0x38;
}

// Trampoline slots by service.
enum Service : uint64_t {
  kOutputString = 1,
  kHandleProtocol,
  kLocateProtocol,
  kFreePool,
  kExit,
  kConvertDevicePathToText,
  kConOutReset,  // protocol members the image has no business calling
  kConvertDeviceNodeToText,
  // The offset can be recovered from the slot, which lets a violation name the member called:
  // offset 0x18 is slot 0x43, and (0x43 - 0x40) * 8 gives 0x18 back.
  kBootServiceSlots = 0x40,  // kBootServiceSlots + offset / 8: every other slot
};

// execute() does the reverse division, so the factor of 8 must match there. kExit is slot 5,
// address 0x20000028, and 0x28 / 8 is 5 again.
uint64_t trampoline(uint64_t slot) { return kTrampolines + slot * 8; }

// Classifies an A64 instruction by its top-level group in bits 28 to 25. LDR D0, [X0] is
// 0xFD400000: op0 is 0xE, which fits the load and store pattern, and bit 26 marks the register as
// SIMD&FP, so it is reported. An integer load has bit 26 clear and passes.
bool is_fp_or_simd(uint32_t insn) {
  uint32_t op0 = (insn >> 25) & 0xF;
  if ((op0 & 0x7) == 0x7) return true;  // scalar FP and Advanced SIMD data processing
  if ((op0 & 0x5) == 0x4 && (insn & (1u << 26))) return true;  // SIMD&FP loads and stores
  if (op0 == 0x2) return true;                                 // SVE
  // The mask ignores bit 21, which tells MRS from MSR, bit 5, which tells FPSR from FPCR, and the
  // five bits of the general register, so one comparison covers all four forms.
  if ((insn & 0xFFDFFFC0) == 0xD51B4400) return true;          // MRS/MSR of FPCR or FPSR
  return false;
}

}  // namespace

// Everything one emulated machine owns, including the engine. The hooks get a raw pointer to this
// object, so it must stay at one address while the engine lives. Machine holds it by unique_ptr,
// which also closes the engine if the Machine constructor throws halfway.
struct Machine::State {
  ~State() {
    if (uc) uc_close(uc);
  }
  uc_engine *uc = nullptr;
  const Image *image = nullptr;
  // on_code reads instruction words from this copy, not from emulated memory, so it has to match
  // what was loaded at base.
  std::vector<uint8_t> bytes;  // the file as loaded (possibly patched)
  uint64_t base = 0;
  uint64_t image_end = 0;
  std::vector<std::string> violations;
  uint64_t instructions = 0;
  // Starts at the top of the stack and only moves down; run() takes the difference from the top as
  // the stack used.
  uint64_t min_sp = kStackTop;
  // Set by a hook that has already recorded why the CPU is stopping, so that execute() ends the
  // run without adding a second, vaguer violation.
  bool fault_noted = false;
  uc_hook hooks[2] = {};
  std::set<uint64_t> live_pool;
  // Texts move here from live_pool when freed. Since addresses are not handed out twice, a
  // repeated free can be told apart from a pointer that was never pool text.
  std::set<uint64_t> freed_pool;
  uint64_t next_pool = kPool;
  size_t free_calls = 0;

  // Only records the text. Whether the run goes on is up to the caller, so one run can collect
  // several violations.
  void violation(const std::string &what) { violations.push_back(what); }

  uint64_t reg(int id) {
    uint64_t v = 0;
    uc_reg_read(uc, id, &v);
    return v;
  }
  void set_reg(int id, uint64_t v) { uc_reg_write(uc, id, &v); }

  // A hook the bench relies on; a refused one would silently check nothing.
  void hook(uc_hook *handle, int type, void *callback, uint64_t begin, uint64_t end) {
    // When begin is greater than end, Unicorn applies the hook to all addresses; otherwise the
    // range includes end.
    uc_err err = uc_hook_add(uc, handle, type, callback, this, begin, end);
    if (err != UC_ERR_OK)
      throw std::runtime_error(std::string("Unicorn refused a hook: ") + uc_strerror(err));
  }
  void map(uint64_t address, uint64_t size, uint32_t perms) {
    if (uc_mem_map(uc, address, size, perms) != UC_ERR_OK)
      throw std::runtime_error("cannot map " + hex(address));
  }
  // uc_mem_write ignores page rights, which is how the bench fills pages the image may only read.
  // It also means that a write made on the image's behalf needs its own check, done by fill_slot.
  void poke(uint64_t address, const void *data, size_t size) {
    if (uc_mem_write(uc, address, data, size) != UC_ERR_OK)
      throw std::runtime_error("cannot write " + hex(address));
  }
  void poke64(uint64_t address, uint64_t value) { poke(address, &value, 8); }
  bool peek(uint64_t address, void *data, size_t size) {
    return uc_mem_read(uc, address, data, size) == UC_ERR_OK;
  }

  std::string where() { return " at pc " + location(reg(UC_ARM64_REG_PC)); }
  // While a service call is being served, x30 still holds the address the image would return to,
  // which identifies the calling place.
  std::string caller() { return ", called from " + location(reg(UC_ARM64_REG_X30)); }
  std::string location(uint64_t pc) {
    if (pc >= base && pc < image_end) return hex(pc) + " (image+" + hex(pc - base) + ")";
    return hex(pc);
  }
};

namespace {

const char *access_name(uc_mem_type type) {
  switch (type) {
    case UC_MEM_READ_UNMAPPED: return "read of unmapped memory";
    case UC_MEM_WRITE_UNMAPPED: return "write to unmapped memory";
    case UC_MEM_FETCH_UNMAPPED: return "fetch from unmapped memory";
    case UC_MEM_WRITE_PROT: return "write to read-only memory";
    case UC_MEM_READ_PROT: return "read of unreadable memory";
    case UC_MEM_FETCH_PROT: return "fetch from non-executable memory";
    default: return "invalid access";
  }
}

// VendorTable belongs to the firmware's table, not to this report.
void on_config_read(uc_engine *, uc_mem_type, uint64_t address, int, int64_t, void *user) {
  auto *s = static_cast<Machine::State *>(user);
  // The remainder is the position inside a 24-byte entry. A read at table offset 0x28 gives 40 %
  // 24 = 16, the VendorTable of entry 1, and is reported; offset 0x18 gives 0, a GUID, and is
  // allowed.
  if ((address - kConfigTable) % ct::Size >= ct::VendorTable)
    s->violation("VendorTable read at " + hex(address) + s->where());
}

// Returning false lets the access fail and stops the CPU. For a trampoline fetch nothing is noted,
// so execute() sees a plain UC_ERR_FETCH_UNMAPPED and serves the call; any other access becomes a
// violation.
bool on_invalid(uc_engine *, uc_mem_type type, uint64_t address, int size, int64_t, void *user) {
  auto *s = static_cast<Machine::State *>(user);
  // A fetch from a trampoline is a firmware call, served by the run loop.
  if (type == UC_MEM_FETCH_UNMAPPED && address >= kTrampolines && address < kTrampolines + kPage)
    return false;
  s->violation(std::string(access_name(type)) + " " + hex(address) + " (" + std::to_string(size) +
               " bytes)" + s->where());
  s->fault_noted = true;
  return false;
}

// Runs before each instruction inside the image. It counts the instruction, rejects FP and SIMD
// use, tracks the lowest stack pointer and stops endless loops, which nothing else bounds because
// uc_emu_start is given no limits.
void on_code(uc_engine *uc, uint64_t address, uint32_t, void *user) {
  auto *s = static_cast<Machine::State *>(user);
  ++s->instructions;
  uint32_t insn = 0;
  // The offset from base is used directly as a file offset. That holds because the constructor
  // copies the file to base in one piece, so the image's sections must lie in the file at their
  // virtual addresses.
  std::memcpy(&insn, s->bytes.data() + (address - s->base), 4);
  if (is_fp_or_simd(insn)) {
    char word[16];
    std::snprintf(word, sizeof word, "%08X", insn);
    s->violation(std::string("FP/SIMD instruction ") + word + s->where());
    s->fault_noted = true;
    uc_emu_stop(uc);
  }
  // The stack pointer is sampled before the instruction takes effect, so a decrease shows up at
  // the next instruction executed in the image.
  uint64_t sp = s->reg(UC_ARM64_REG_SP);
  if (sp < s->min_sp) s->min_sp = sp;
  if (s->instructions > kMaxInstructions) {
    s->violation("runaway: more than " + std::to_string(kMaxInstructions) + " instructions");
    s->fault_noted = true;
    uc_emu_stop(uc);
  }
}

}  // namespace

// Builds a machine ready to run: image pages with their rights, the memory areas, trapping boot
// services, then the hooks. Unicorn maps whole pages, so load_address must be a multiple of
// 0x1000. With patched given, those bytes are loaded and their headers decide the layout, while
// symbols still come from img.
Machine::Machine(const Image &img, uint64_t load_address, const std::vector<uint8_t> *patched)
    : state_(std::make_unique<State>()) {
  State &s = *state_;
  s.image = &img;
  s.bytes = patched ? *patched : img.file;
  s.base = load_address;
  if (uc_open(UC_ARCH_ARM64, UC_MODE_ARM, &s.uc) != UC_ERR_OK)
    throw std::runtime_error("cannot open Unicorn");

  // The image with the page rights a strict firmware gives: header
  // read-only, text read+execute, data read+write, nothing both.
  const PeView pe = pe_view(s.bytes);
  // Rounds the image size up to whole pages: 0x2345 becomes 0x3000.
  uint64_t span = (uint64_t(pe.size_of_image) + kPage - 1) & ~(kPage - 1);
  s.image_end = s.base + span;
  // Pages that no section covers, the headers among them, keep this read-only default.
  std::vector<uint32_t> perms(span / kPage, UC_PROT_READ);
  for (const PeSection &sec : pe.sections) {
    uint32_t p = UC_PROT_READ;
    if (sec.characteristics & kScnMemExecute) p |= UC_PROT_EXEC;
    if (sec.characteristics & kScnMemWrite) p |= UC_PROT_WRITE;
    // Covers each page the section touches, even partly: address 0x1000 with size 0x1001 takes
    // pages 1 and 2. Where two sections share a page, the later one's rights replace the
    // earlier's.
    for (uint64_t page = sec.virtual_address / kPage;
         page * kPage < uint64_t(sec.virtual_address) + sec.virtual_size; ++page)
      if (page < perms.size()) perms[page] = p;
  }
  for (size_t page = 0; page < perms.size(); ++page)
    s.map(s.base + page * kPage, kPage, perms[page]);
  s.poke(s.base, s.bytes.data(), s.bytes.size());

  s.map(kFirmware, kFirmwareSize, UC_PROT_READ);
  s.map(kStackBottom, kStackSize, UC_PROT_READ | UC_PROT_WRITE);
  s.map(kPool, kPoolSize, UC_PROT_READ | UC_PROT_WRITE);
  s.map(kOptions, kOptionsSize, UC_PROT_READ);
  s.map(kScratch, kScratchSize, UC_PROT_READ | UC_PROT_WRITE);

  // Every boot-services slot traps unless a service is wired to it below.
  for (uint64_t off = 0; off < bs::End; off += 8)
    s.poke64(kBootServices + off, trampoline(kBootServiceSlots + off / 8));

  // The range 1 to 0 is deliberately reversed, which makes Unicorn report invalid accesses at any
  // address.
  s.hook(&s.hooks[0], UC_HOOK_MEM_INVALID, (void *)on_invalid, 1, 0);
  // The end of a hook range is inclusive, hence the - 1.
  s.hook(&s.hooks[1], UC_HOOK_CODE, (void *)on_code, s.base, s.image_end - 1);
}

Machine::~Machine() = default;

void Machine::write(uint64_t address, const void *data, size_t size) {
  state_->poke(address, data, size);
}

std::vector<uint8_t> Machine::read(uint64_t address, size_t size) {
  std::vector<uint8_t> out(size);
  if (!state_->peek(address, out.data(), size))
    throw std::runtime_error("cannot read " + hex(address));
  return out;
}

uint64_t Machine::read64(uint64_t address) {
  uint64_t v = 0;
  if (!state_->peek(address, &v, 8)) throw std::runtime_error("cannot read " + hex(address));
  return v;
}

const std::vector<std::string> &Machine::violations() const { return state_->violations; }
uint64_t Machine::base() const { return state_->base; }

namespace {

// Runs from pc until the code returns to kReturnToFirmware, serving every
// trampoline call through serve(slot). Returns true when the code returned;
// serve returns false to end the run (Exit).
bool execute(Machine::State &s, uint64_t pc, const std::function<bool(uint64_t)> &serve) {
  while (true) {
    // Cleared before each start so that the check below reflects only this stretch of execution.
    s.fault_noted = false;
    uc_err err = uc_emu_start(s.uc, pc, 0, 0, 0);
    if (s.fault_noted) return false;
    uint64_t at = s.reg(UC_ARM64_REG_PC);
    // Apart from faults already noted, the only expected stop is a fetch in the trampoline page.
    // Anything else, including the CPU stopping without an error, is recorded as a violation.
    if (err != UC_ERR_FETCH_UNMAPPED || at < kTrampolines || at >= kTrampolines + kPage) {
      s.violation(std::string("emulation stopped: ") + uc_strerror(err) + s.where());
      return false;
    }
    // Must come before serve(), since this address lies in the same page and would otherwise be
    // taken for a service slot.
    if (at == kReturnToFirmware) return true;
    if (!serve((at - kTrampolines) / 8)) return false;
    // Resuming at x30 acts as the service's own return instruction; serve() has put the result in
    // x0 by then.
    pc = s.reg(UC_ARM64_REG_X30);
  }
}

// Reads one unit at a time, because a string may end right before an unmapped page and a larger
// read would fail there. ok turns false on unreadable memory or when no NUL comes within about a
// million units.
std::u16string read_string(Machine::State &s, uint64_t address, bool &ok) {
  std::u16string text;
  for (;;) {
    char16_t unit;
    if (!s.peek(address + 2 * text.size(), &unit, 2)) {
      ok = false;
      return text;
    }
    if (unit == 0) break;
    text += unit;
    if (text.size() > (1u << 20)) {
      ok = false;
      return text;
    }
  }
  ok = true;
  return text;
}

Guid read_guid(Machine::State &s, uint64_t address, bool &ok) {
  Guid g{};
  ok = s.peek(address, g.data(), g.size());
  return g;
}

// Whether [address, address + size) lies in pages the image may write: a
// strict firmware with W^X pages faults on a store into the image's code or
// header, so the fake firmware must not write there on the image's behalf.
bool writable(Machine::State &s, uint64_t address, uint64_t size) {
  // Unicorn allocates the region list, which has to be released with uc_free, and reports each
  // region's end as its last address. The range must lie inside a single region; an aligned 8-byte
  // slot cannot straddle two, as regions are whole pages.
  uc_mem_region *regions = nullptr;
  uint32_t count = 0;
  if (uc_mem_regions(s.uc, &regions, &count) != UC_ERR_OK)
    throw std::runtime_error("Unicorn cannot list its memory regions");
  bool ok = false;
  for (uint32_t i = 0; i < count; ++i)
    if (regions[i].begin <= address && address + size - 1 <= regions[i].end)
      ok = (regions[i].perms & UC_PROT_WRITE) != 0;
  uc_free(regions);
  return ok;
}

// An interface slot the image hands over must be its own writable memory:
// its stack or its data region.
bool fill_slot(Machine::State &s, uint64_t slot, uint64_t value, const char *service) {
  // Both tests are needed: the place must be the stack or the image, and its page must be
  // writable. A slot in the image's code fails the second, one in the pool fails the first
  // although the pool is writable.
  bool on_stack = slot >= kStackBottom && slot + 8 <= kStackTop;
  bool in_image = slot >= s.base && slot + 8 <= s.image_end;
  if (!(on_stack || in_image) || !writable(s, slot, 8)) {
    s.violation(std::string(service) + ": interface slot " + hex(slot) +
                " is not memory the image may write" + s.caller());
    return false;
  }
  s.poke64(slot, value);
  return true;
}

}  // namespace

// Runs one function of the image by its symbol name, with up to eight arguments in x0 to x7, and
// returns x0. The stack pointer and return address are set afresh, but memory, recorded violations
// and counters carry over from earlier calls. A run that did not return also yields 0, so check
// violations() before relying on a 0.
uint64_t Machine::call(const std::string &symbol, std::vector<uint64_t> args) {
  State &s = *state_;
  auto it = s.image->symbols.find(symbol);
  if (it == s.image->symbols.end()) throw std::runtime_error("no symbol " + symbol);
  if (args.size() > 8) throw std::invalid_argument("at most eight arguments");
  for (size_t i = 0; i < args.size(); ++i) s.set_reg(UC_ARM64_REG_X0 + int(i), args[i]);
  s.set_reg(UC_ARM64_REG_SP, kStackTop);
  s.set_reg(UC_ARM64_REG_X30, kReturnToFirmware);
  // There is no fake firmware here, so a function tested this way must not call a service: the
  // first such call is recorded and ends the run.
  bool returned = execute(s, s.base + it->second, [&](uint64_t slot) {
    s.violation("unexpected firmware call, trampoline slot " + std::to_string(slot) + s.caller());
    return false;
  });
  return returned ? s.reg(UC_ARM64_REG_X0) : 0;
}

// ---------------------------------------------------------------------------
// A whole run against the scenario's firmware.

namespace {

// The fake firmware of one run: the records it hands the image, and one
// method per service the image may call. Each service reads its arguments
// from x0..x3 and returns the status for x0, or nullopt to end the run (an
// Exit that does not return, or a violation already noted).
class FakeFirmware {
 public:
  // Keeps references only, so the machine, the scenario and the result must outlive this object.
  FakeFirmware(Machine::State &s, const Scenario &sc, Result &result)
      : s_(s), sc_(sc), result_(result) {}

  // Writes the records the image will read. It has to follow the Machine constructor, which points
  // every boot-services slot at a trap; the four services provided here replace their traps, and
  // the rest stay in place.
  void lay_out_records() {
    s_.poke64(kSystemTable + st::Signature, 0x5453595320494249ULL);  // "IBI SYST"
    uint32_t revision = sc_.revision;
    s_.poke(kSystemTable + st::Revision, &revision, 4);
    s_.poke64(kSystemTable + st::ConOut, kConOut);
    s_.poke64(kSystemTable + st::BootServices, kBootServices);
    // A scenario can state a count that differs from the entries it supplies, for instance zero
    // beside a filled table.
    s_.poke64(kSystemTable + st::NumberOfTableEntries,
              sc_.number_of_table_entries.value_or(sc_.configuration_tables.size()));
    s_.poke64(kSystemTable + st::ConfigurationTable, kConfigTable);
    for (size_t i = 0; i < sc_.configuration_tables.size(); ++i) {
      uint64_t entry = kConfigTable + ct::Size * i;
      s_.poke(entry + ct::VendorGuid, sc_.configuration_tables[i].data(), 16);
      s_.poke64(entry + ct::VendorTable, 0xDEAD0000 + i);  // never to be read
    }
    // With no entries the hook's end would be kConfigTable - 1, below its beginning, which Unicorn
    // takes as all addresses; every read the image makes would then be judged as a table read.
    if (!sc_.configuration_tables.empty())
      s_.hook(&config_hook_, UC_HOOK_MEM_READ, (void *)on_config_read, kConfigTable,
              kConfigTable + ct::Size * sc_.configuration_tables.size() - 1);

    s_.poke64(kBootServices + bs::Signature, 0x56524553544f4f42ULL);  // "BOOTSERV"
    s_.poke64(kBootServices + bs::FreePool, trampoline(kFreePool));
    s_.poke64(kBootServices + bs::HandleProtocol, trampoline(kHandleProtocol));
    s_.poke64(kBootServices + bs::Exit, trampoline(kExit));
    s_.poke64(kBootServices + bs::LocateProtocol, trampoline(kLocateProtocol));

    s_.poke64(kConOut + out::Reset, trampoline(kConOutReset));
    s_.poke64(kConOut + out::OutputString, trampoline(kOutputString));
    s_.poke64(kToText + totext::ConvertDeviceNodeToText, trampoline(kConvertDeviceNodeToText));
    s_.poke64(kToText + totext::ConvertDevicePathToText, trampoline(kConvertDevicePathToText));
    s_.poke64(kLoadedImage + li::DeviceHandle, sc_.has_device_handle ? kDeviceHandle : 0);
    s_.poke64(kLoadedImage + li::FilePath, sc_.has_file_path ? kFilePath : 0);
    // Device paths: opaque to the image; an end node each, should it look.
    const uint8_t end_node[4] = {0x7F, 0xFF, 0x04, 0x00};
    s_.poke(kDevicePath, end_node, 4);
    s_.poke(kFilePath, end_node, 4);
    // Load options, ending against the unmapped page.
    uint64_t options = 0;
    if (!sc_.load_options_null) {
      if (sc_.load_options.size() > kOptionsSize) throw std::invalid_argument("options too long");
      // Ten bytes of options start at 0x60020000 - 10 = 0x6001FFF6, so reading one byte too many
      // faults. Empty options that are not null point at the unmapped page itself, where any read
      // at all is caught.
      options = kOptionsEnd - sc_.load_options.size();
      if (!sc_.load_options.empty())
        s_.poke(options, sc_.load_options.data(), sc_.load_options.size());
    }
    // The reported size can be set apart from the real one, to see what the image does with a size
    // of its own.
    uint32_t options_size = sc_.load_options_size.value_or(uint32_t(sc_.load_options.size()));
    s_.poke(kLoadedImage + li::LoadOptionsSize, &options_size, 4);
    s_.poke64(kLoadedImage + li::LoadOptions, options);
  }

  // A trampoline fetch: serves the call and sets x0. False ends the run.
  bool serve(uint64_t slot) {
    // Stays empty for the services that are not allowed, which only record a violation, and so the
    // check after the switch ends the run.
    std::optional<uint64_t> status;
    switch (slot) {
      case kOutputString: status = output_string(); break;
      case kHandleProtocol: status = handle_protocol(); break;
      case kLocateProtocol: status = locate_protocol(); break;
      case kConvertDevicePathToText: status = convert_device_path_to_text(); break;
      case kFreePool: status = free_pool(); break;
      case kExit: status = exit(); break;
      case kConOutReset: s_.violation("unexpected service: ConOut->Reset" + s_.caller()); break;
      case kConvertDeviceNodeToText:
        s_.violation("unexpected service: ConvertDeviceNodeToText" + s_.caller());
        break;
      default:
        s_.violation("unexpected service: boot-services slot at offset " +
                     hex((slot - kBootServiceSlots) * 8) + s_.caller());
    }
    if (!status) return false;
    s_.set_reg(UC_ARM64_REG_X0, *status);
    return true;
  }

 private:
  uint64_t arg(int n) { return s_.reg(UC_ARM64_REG_X0 + n); }

  std::optional<uint64_t> output_string() {
    // A wrong This pointer is recorded but the text is still captured, so the transcript stays
    // useful.
    if (arg(0) != kConOut) s_.violation("OutputString: This is " + hex(arg(0)) + ", not ConOut");
    bool ok = true;
    std::u16string text = read_string(s_, arg(1), ok);
    if (!ok) {
      s_.violation("OutputString: unreadable text at " + hex(arg(1)));
      return std::nullopt;
    }
    result_.console.push_back(text);
    return kSuccess;
  }

  // Accepts exactly two requests: the loaded-image protocol on the image's handle, and the device
  // path on the device handle. Any other pairing is a violation and ends the run.
  std::optional<uint64_t> handle_protocol() {
    bool ok = true;
    Guid g = read_guid(s_, arg(1), ok);
    if (!ok) {
      s_.violation("HandleProtocol: unreadable GUID at " + hex(arg(1)));
      return std::nullopt;
    }
    uint64_t status, iface;
    if (arg(0) == kImageHandle && g == kLoadedImageGuid) {
      status = sc_.loaded_image_status;
      iface = kLoadedImage;
    } else if (arg(0) == kDeviceHandle && g == kDevicePathGuid) {
      status = sc_.device_path_status;
      iface = kDevicePath;
    } else {
      s_.violation("HandleProtocol: unexpected handle " + hex(arg(0)) + " or GUID");
      return std::nullopt;
    }
    // The slot is filled only on success. With a failing status it keeps whatever the image had
    // there, so using it despite the error is likely to show up as a bad access.
    if (status == kSuccess && !fill_slot(s_, arg(2), iface, "HandleProtocol")) return std::nullopt;
    return status;
  }

  std::optional<uint64_t> locate_protocol() {
    bool ok = true;
    Guid g = read_guid(s_, arg(0), ok);
    if (!ok || g != kDevicePathToTextGuid) {
      s_.violation("LocateProtocol: unexpected GUID");
      return std::nullopt;
    }
    if (arg(1) != 0) s_.violation("LocateProtocol: Registration is " + hex(arg(1)) + ", not null");
    uint64_t status = sc_.device_path_to_text_status;
    if (status == kSuccess && !fill_slot(s_, arg(2), kToText, "LocateProtocol"))
      return std::nullopt;
    return status;
  }

  // Returns the text's pool address, or 0 when the scenario has none.
  std::optional<uint64_t> convert_device_path_to_text() {
    // The two BOOLEAN arguments are cut to eight bits, because the ARM64 calling convention leaves
    // the upper register bits of such a small argument unspecified.
    result_.conversions.push_back({arg(0), uint8_t(arg(1)), uint8_t(arg(2))});
    const std::optional<std::u16string> *text = nullptr;
    if (arg(0) == kDevicePath)
      text = &sc_.device_text;
    else if (arg(0) == kFilePath)
      text = &sc_.file_text;
    else {
      s_.violation("ConvertDevicePathToText: unknown device path " + hex(arg(0)));
      return std::nullopt;
    }
    // This is a null text pointer handed to the image, not an empty optional, so the run continues
    // and the image has to cope with the failed conversion.
    if (!text->has_value()) return 0;
    std::u16string t = **text + u'\0';
    if (s_.next_pool + 2 * t.size() + 16 > kPool + kPoolSize)
      throw std::runtime_error("fake pool exhausted");
    uint64_t at = s_.next_pool;
    s_.poke(at, t.data(), 2 * t.size());
    s_.live_pool.insert(at);
    // Moves on to the next multiple of 16. A two-letter text takes 6 bytes with its NUL, so after
    // one at 0x50000000 the next starts at 0x50000010. Freed space is not reused.
    s_.next_pool = (s_.next_pool + 2 * t.size() + 15) & ~15ULL;
    return at;
  }

  std::optional<uint64_t> free_pool() {
    uint64_t buffer = arg(0);
    result_.frees.push_back(buffer);
    // erase returns the number of elements removed, so it both tests for a live text and takes it
    // off the list.
    if (s_.live_pool.erase(buffer))
      s_.freed_pool.insert(buffer);
    else if (s_.freed_pool.count(buffer))
      s_.violation("FreePool: " + hex(buffer) + " freed twice");
    else
      s_.violation("FreePool: " + hex(buffer) + " is no pool text of ours");
    // Statuses are matched to calls by position, and calls beyond the list succeed. The text
    // counts as freed even when the scenario makes FreePool report an error.
    size_t call = s_.free_calls++;
    return call < sc_.free_pool_status.size() ? sc_.free_pool_status[call] : kSuccess;
  }

  // Normally ends the run, as Exit does not come back. When the scenario lets it return, the image
  // gets exit_return_value in x0 and runs on, so the result can hold both an exit record and a
  // return value.
  std::optional<uint64_t> exit() {
    result_.exits.push_back({arg(0), arg(1), arg(2), arg(3)});
    if (!sc_.exit_returns) return std::nullopt;
    return sc_.exit_return_value;
  }

  Machine::State &s_;
  const Scenario &sc_;
  Result &result_;
  uc_hook config_hook_ = 0;
};

}  // namespace

// Plays one scenario from start to end on a fresh machine, so runs share nothing but the loaded
// files. An empty image_override selects the image as built. Faults of the image end up in the
// result's violations, while trouble in the bench itself throws.
Result run(const Scenario &sc) {
  Result result;
  Machine machine(image(), sc.load_address,
                  sc.image_override.empty() ? nullptr : &sc.image_override);
  Machine::State &s = *machine.state_;
  FakeFirmware firmware(s, sc, result);
  firmware.lay_out_records();

  // The entry point takes the image handle in x0 and the system table in x1, and its return
  // address leads to the trampoline page.
  s.set_reg(UC_ARM64_REG_X0, kImageHandle);
  s.set_reg(UC_ARM64_REG_X1, kSystemTable);
  s.set_reg(UC_ARM64_REG_SP, kStackTop);
  s.set_reg(UC_ARM64_REG_X30, kReturnToFirmware);
  // Poison the caller-saved registers, so that nothing relies on their value.
  for (int r = 2; r <= 18; ++r) s.set_reg(UC_ARM64_REG_X0 + r, 0xBAD0BAD0BAD00000ULL + r);

  auto serve = [&](uint64_t slot) { return firmware.serve(slot); };
  // The entry address comes from the headers of the bytes actually loaded, which matters for a
  // patched image. returned is set only if the image came back by itself, not when Exit ended the
  // run.
  if (execute(s, s.base + pe_view(s.bytes).entry, serve)) result.returned = s.reg(UC_ARM64_REG_X0);

  // Whatever is still live was handed out and not given back. This also applies when Exit ended
  // the run, so the image must free its texts before calling it.
  for (uint64_t text : s.live_pool) s.violation("pool text " + hex(text) + " never freed");
  result.violations = s.violations;
  result.instructions = s.instructions;
  result.max_stack = kStackTop - s.min_sp;
  return result;
}

}  // namespace bench
