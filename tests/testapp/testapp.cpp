// testapp: a UEFI application for the runner's tests, built on fwreport's
// start-up code. It prints its load options, then runs the words after its
// own path as commands, in order (a word in double quotes may hold spaces), and ends through Exit
// with the status the last "status" command gave (EFI_SUCCESS otherwise):
//   status HEX        the status to end with (0x optional)
//   file PATH         print the file PATH of its own volume
//   smbios            print the SMBIOS type 1 table's manufacturer
//   key               wait for a key and print it
//   hang              never return
//   reset cold|warm|shutdown   ResetSystem of that type
// Every line it prints starts with "testapp: ".
#include "testapp.h"

namespace {

constexpr EFI_STATUS EFI_INVALID_PARAMETER = EFI_ERROR_BIT | 2;

constexpr EFI_GUID loaded_image_guid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
constexpr EFI_GUID file_system_guid = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
constexpr EFI_GUID smbios3_guid = SMBIOS3_TABLE_GUID;
constexpr EFI_GUID smbios_guid = SMBIOS_TABLE_GUID;

EFI_SYSTEM_TABLE *system;
EFI_HANDLE image;

template <typename T>
T member(const void *record, UINTN offset) {
  T value;
  memcpy(&value, static_cast<const UINT8 *>(record) + offset, sizeof value);
  return value;
}

void out(const CHAR16 *text) { system->ConOut->OutputString(system->ConOut, text); }

// n code units of text, which need not end in a NUL.
void out_units(const CHAR16 *text, UINTN n) {
  CHAR16 chunk[65];
  while (n != 0) {
    UINTN take = n < 64 ? n : 64;
    memcpy(chunk, text, take * sizeof(CHAR16));
    chunk[take] = 0;
    out(chunk);
    text += take;
    n -= take;
  }
}

void out_hex(UINT64 value) {
  CHAR16 text[19] = {u'0', u'x'};
  int digits = 1;
  while (digits < 16 && (value >> (4 * digits)) != 0) ++digits;
  for (int i = 0; i < digits; ++i) {
    UINT32 nibble = (value >> (4 * (digits - 1 - i))) & 0xF;
    text[2 + i] = static_cast<CHAR16>(nibble < 10 ? u'0' + nibble : u'A' + nibble - 10);
  }
  out(text);
}

// Bytes of UTF-8 text as console text: line ends as CR LF, a sequence that
// is not UTF-8 of the Basic Multilingual Plane as "?".
void out_utf8(const UINT8 *text, UINTN n) {
  CHAR16 unit[3] = {};
  for (UINTN i = 0; i < n;) {
    UINT32 c = text[i++];
    if (c >= 0x80) {
      UINTN more = (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : 0;
      c = more == 0 ? u'?' : c & (more == 1 ? 0x1F : 0x0F);
      for (; more != 0 && i < n && (text[i] & 0xC0) == 0x80; --more)
        c = c << 6 | (text[i++] & 0x3F);
      if (more != 0) c = u'?';
    }
    if (c == u'\n') {
      out(u"\r\n");
      continue;
    }
    unit[0] = static_cast<CHAR16>(c);
    out(unit);
  }
}

bool same(const CHAR16 *word, UINTN n, const char16_t *name) {
  UINTN i = 0;
  for (; i < n && name[i] != 0; ++i)
    if (word[i] != name[i]) return false;
  return i == n && name[i] == 0;
}

bool parse_hex(const CHAR16 *word, UINTN n, EFI_STATUS &value) {
  if (n > 2 && word[0] == u'0' && (word[1] == u'x' || word[1] == u'X')) word += 2, n -= 2;
  if (n == 0 || n > 16) return false;
  value = 0;
  for (UINTN i = 0; i < n; ++i) {
    CHAR16 c = word[i];
    UINT32 nibble = c >= u'0' && c <= u'9'   ? c - u'0'
                    : c >= u'a' && c <= u'f' ? c - u'a' + 10
                    : c >= u'A' && c <= u'F' ? c - u'A' + 10
                                             : 16;
    if (nibble == 16) return false;
    value = value << 4 | nibble;
  }
  return true;
}

// Reads the file name (NUL-terminated) of the image's own volume into data;
// its status, and in size the bytes read.
EFI_STATUS read_file(const CHAR16 *name, UINT8 *data, UINTN &size) {
  EFI_LOADED_IMAGE_PROTOCOL *loaded = nullptr;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *volume = nullptr;
  EFI_FILE_PROTOCOL *root = nullptr, *file = nullptr;
  EFI_BOOT_SERVICES *bs = system->BootServices;
  EFI_STATUS status = bs->HandleProtocol(image, &loaded_image_guid, (void **)&loaded);
  if (status == EFI_SUCCESS)
    status = bs->HandleProtocol(loaded->DeviceHandle, &file_system_guid, (void **)&volume);
  if (status == EFI_SUCCESS) status = volume->OpenVolume(volume, &root);
  if (status == EFI_SUCCESS) status = root->Open(root, &file, name, EFI_FILE_MODE_READ, 0);
  if (status == EFI_SUCCESS) status = file->Read(file, &size, data);
  if (file) file->Close(file);
  if (root) root->Close(root);
  return status;
}

void print_file(const CHAR16 *path, UINTN n) {
  static CHAR16 name[260];
  static UINT8 data[4096];
  out(u"testapp: file ");
  out_units(path, n);
  if (n >= sizeof name / sizeof name[0]) {
    out(u": the path is too long\r\n");
    return;
  }
  memcpy(name, path, n * sizeof(CHAR16));
  name[n] = 0;
  UINTN size = sizeof data;
  EFI_STATUS status = read_file(name, data, size);
  if (status != EFI_SUCCESS) {
    out(u": cannot read it, status ");
    out_hex(status);
    out(u"\r\n");
  } else {
    out(u":\r\n");
    out_utf8(data, size);
    out(u"\r\ntestapp: end of file\r\n");
  }
}

// Without load options (the boot manager passes none), the commands of
// \testapp.cmd on its volume, ASCII, after a word standing for the path.
const CHAR16 *commands_of_file(UINTN &units) {
  static UINT8 data[512];
  static CHAR16 text[2 + sizeof data];
  UINTN size = sizeof data;
  units = 0;
  if (read_file(u"\\testapp.cmd", data, size) != EFI_SUCCESS) return nullptr;
  text[0] = u'-';
  text[1] = u' ';
  for (UINTN i = 0; i < size; ++i) text[2 + i] = data[i] < 0x20 ? u' ' : data[i];
  units = 2 + size;
  return text;
}

const UINT8 *find_table(const EFI_GUID &guid) {
  for (UINTN i = 0; i < system->NumberOfTableEntries; ++i)
    if (memcmp(&system->ConfigurationTable[i].VendorGuid, &guid, sizeof guid) == 0)
      return static_cast<const UINT8 *>(system->ConfigurationTable[i].VendorTable);
  return nullptr;
}

void print_smbios_manufacturer() {
  const UINT8 *table = nullptr, *end = nullptr;
  if (const UINT8 *entry = find_table(smbios3_guid)) {
    table = reinterpret_cast<const UINT8 *>(member<UINT64>(entry, smbios3_table_address));
    end = table + member<UINT32>(entry, smbios3_table_size);
  } else if (const UINT8 *entry = find_table(smbios_guid)) {
    table = reinterpret_cast<const UINT8 *>(member<UINT32>(entry, smbios21_table_address));
    end = table + member<UINT16>(entry, smbios21_table_length);
  }
  // Each structure: type, length of its formatted part, handle; then its
  // strings, each NUL-terminated, the set ended by one more NUL.
  while (table && table + 4 <= end && table[0] != 127) {
    const UINT8 *strings = table + table[1];
    if (table[0] == 1 && table[1] > 4) {
      UINT8 wanted = table[4];  // Manufacturer: a string number, 0 for none
      const UINT8 *s = strings;
      for (UINT8 k = 1; k < wanted && s < end && *s; ++k)
        while (s < end && *s++) {
        }
      UINTN n = 0;
      while (wanted && s + n < end && s[n]) ++n;
      out(u"testapp: SMBIOS type 1 manufacturer: ");
      out_utf8(s, n);
      out(u"\r\n");
      return;
    }
    const UINT8 *next = strings;
    while (next + 1 < end && (next[0] || next[1])) ++next;
    table = next + 2;
  }
  out(u"testapp: no SMBIOS type 1 table\r\n");
}

void wait_for_key() {
  auto *in = member<EFI_SIMPLE_TEXT_INPUT_PROTOCOL *>(system, system_table_con_in);
  auto wait = member<EFI_WAIT_FOR_EVENT>(system->BootServices, boot_services_wait_for_event);
  out(u"testapp: press a key\r\n");
  EFI_INPUT_KEY key = {};
  UINTN index = 0;
  void *event = in->WaitForKey;
  while (in->ReadKeyStroke(in, &key) == EFI_NOT_READY) wait(1, &event, &index);
  out(u"testapp: key ");
  out_hex(key.UnicodeChar);
  out(u" scan ");
  out_hex(key.ScanCode);
  out(u"\r\n");
}

[[noreturn]] void hang() {
  out(u"testapp: hanging\r\n");
  for (;;) asm volatile("wfi");
}

void reset(const CHAR16 *how, UINTN n) {
  EFI_RESET_TYPE type = same(how, n, u"warm")       ? EfiResetWarm
                        : same(how, n, u"shutdown") ? EfiResetShutdown
                                                    : EfiResetCold;
  out(u"testapp: ResetSystem ");
  out_units(how, n);
  out(u"\r\n");
  auto *runtime = member<EFI_RUNTIME_SERVICES *>(system, system_table_runtime_services);
  runtime->ResetSystem(type, EFI_SUCCESS, 0, nullptr);
}

}  // namespace

extern "C" {

// One command and its argument (argument_length 0: none); the status the
// run ends with so far, updated. Not inlined: the tests break on it.
__attribute__((noinline)) void run_command(const CHAR16 *word, UINTN length, const CHAR16 *argument,
                                           UINTN argument_length, EFI_STATUS &status) {
  if (same(word, length, u"status") && parse_hex(argument, argument_length, status)) return;
  if (same(word, length, u"file") && argument_length) return print_file(argument, argument_length);
  if (same(word, length, u"smbios")) return print_smbios_manufacturer();
  if (same(word, length, u"key")) return wait_for_key();
  if (same(word, length, u"hang")) hang();
  if (same(word, length, u"reset") && argument_length) return reset(argument, argument_length);
  out(u"testapp: cannot run ");
  out_units(word, length);
  out(u"\r\n");
  status = EFI_INVALID_PARAMETER;
}

// The start-up code's hand-over, after the image is relocated.
EFI_STATUS report_main(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  system = SystemTable;
  image = ImageHandle;
  EFI_LOADED_IMAGE_PROTOCOL *loaded = nullptr;
  EFI_STATUS status =
      system->BootServices->HandleProtocol(image, &loaded_image_guid, (void **)&loaded);
  if (status != EFI_SUCCESS) return status;
  const CHAR16 *text = static_cast<const CHAR16 *>(loaded->LoadOptions);
  UINTN units = loaded->LoadOptionsSize / sizeof(CHAR16);
  while (units && text[units - 1] == 0) --units;
  if (units == 0) {
    out(u"testapp: no load options\r\n");
    text = commands_of_file(units);
    if (text) {
      out(u"testapp: commands of \\testapp.cmd: ");
      out_units(text + 2, units - 2);
      out(u"\r\n");
    }
  } else {
    out(u"testapp: load options: ");
    out_units(text, units);
    out(u"\r\n");
  }
  // Words split at spaces, a double-quoted one ("a b") without its quotes;
  // the first is the image's own path.
  const CHAR16 *words[2] = {};
  UINTN lengths[2] = {}, count = 0;
  bool first = true;
  for (UINTN i = 0; i < units; ++i) {
    if (text[i] == u' ') continue;
    bool quoted = text[i] == u'"';
    UINTN begin = quoted ? ++i : i;
    while (i < units && text[i] != (quoted ? u'"' : u' ')) ++i;
    if (first) {
      first = false;
      continue;
    }
    words[count] = text + begin;
    lengths[count++] = i - begin;
    bool takes = same(words[0], lengths[0], u"status") || same(words[0], lengths[0], u"file") ||
                 same(words[0], lengths[0], u"reset");
    if (count == 2 || !takes) {
      run_command(words[0], lengths[0], words[1], count == 2 ? lengths[1] : 0, status);
      count = 0;
    }
  }
  if (count) run_command(words[0], lengths[0], nullptr, 0, status);
  out(u"testapp: returning ");
  out_hex(status);
  out(u"\r\n");
  system->BootServices->Exit(image, status, 0, nullptr);
  return status;
}

}  // extern "C"
