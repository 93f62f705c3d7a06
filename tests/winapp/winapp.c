/* A UEFI application built the way most developers outside a firmware tree
 * build one: plain C compiled by clang for a *-unknown-windows target
 * (aarch64, x86_64, i686) and linked by lld-link, with no library and no
 * start-up file of its own. The records below hold for 64-bit and 32-bit
 * UEFI alike: UINTN and every pointer are the target's width (W). It
 * returns from its entry function (no call to Exit) and does what its load
 * options say, or, from the boot manager (which passes none), what it was
 * built to do (WINAPP_DEFAULT):
 *   status HEX       print "winapp: returning HEX" and return it
 *   noeol            print a line, then "done" with no line end; return 0
 *   reset KIND       ResetSystem of KIND: cold, warm or shutdown
 *   hang             never return
 * Anything else returns EFI_INVALID_PARAMETER. */

typedef unsigned char UINT8;
typedef unsigned short UINT16;
typedef unsigned int UINT32;
typedef unsigned long long UINT64;
typedef __UINTPTR_TYPE__ UINTN;
typedef UINT16 CHAR16;
typedef void *EFI_HANDLE;
typedef UINTN EFI_STATUS;

#define W sizeof(void *)
_Static_assert(sizeof(UINTN) == W && (W == 8 || W == 4), "64-bit or 32-bit UEFI");

#define EFI_ERROR_BIT ((UINTN)1 << (8 * W - 1))
#define EFI_INVALID_PARAMETER (EFI_ERROR_BIT | 2)
#define OFFSET(type, member) __builtin_offsetof(type, member)

typedef struct {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
} EFI_GUID;

typedef struct {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
} EFI_TABLE_HEADER;
_Static_assert(sizeof(EFI_TABLE_HEADER) == 24, "EFI_TABLE_HEADER");

typedef struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  void *Reset;
  EFI_STATUS (*OutputString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String);
};
_Static_assert(OFFSET(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString) == W, "OutputString");

typedef enum { EfiResetCold, EfiResetWarm, EfiResetShutdown } EFI_RESET_TYPE;

typedef struct {
  EFI_TABLE_HEADER Hdr;
  void *Unused18[10];
  void (*ResetSystem)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize,
                      void *ResetData);
} EFI_RUNTIME_SERVICES;
_Static_assert(OFFSET(EFI_RUNTIME_SERVICES, ResetSystem) == 24 + 10 * W, "ResetSystem");

typedef struct {
  EFI_TABLE_HEADER Hdr;
  void *Unused18[16];
  EFI_STATUS (*HandleProtocol)(EFI_HANDLE Handle, const EFI_GUID *Protocol, void **Interface);
} EFI_BOOT_SERVICES;
_Static_assert(OFFSET(EFI_BOOT_SERVICES, HandleProtocol) == 24 + 16 * W, "HandleProtocol");

typedef struct {
  EFI_TABLE_HEADER Hdr;
  void *Unused18[5];
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
  void *Unused48[2];
  EFI_RUNTIME_SERVICES *RuntimeServices;
  EFI_BOOT_SERVICES *BootServices;
} EFI_SYSTEM_TABLE;
_Static_assert(OFFSET(EFI_SYSTEM_TABLE, ConOut) == 24 + 5 * W, "ConOut");
_Static_assert(OFFSET(EFI_SYSTEM_TABLE, RuntimeServices) == 24 + 8 * W, "RuntimeServices");
_Static_assert(OFFSET(EFI_SYSTEM_TABLE, BootServices) == 24 + 9 * W, "BootServices");

typedef struct {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_HANDLE DeviceHandle;
  void *FilePath;
  void *Reserved;
  UINT32 LoadOptionsSize;
  CHAR16 *LoadOptions;
} EFI_LOADED_IMAGE_PROTOCOL;
_Static_assert(OFFSET(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == 6 * W, "LoadOptionsSize");
_Static_assert(OFFSET(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions) == 7 * W, "LoadOptions");

static const EFI_GUID loaded_image_guid = {
    0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

#ifndef WINAPP_DEFAULT
#define WINAPP_DEFAULT "status 0"
#endif

static EFI_SYSTEM_TABLE *st;

static void out(const CHAR16 *text) { st->ConOut->OutputString(st->ConOut, text); }

static void out_hex(UINT64 value) {
  CHAR16 digits[19];
  int at = 18;
  digits[at] = 0;
  do {
    digits[--at] = u"0123456789ABCDEF"[value & 15];
    value >>= 4;
  } while (value);
  digits[--at] = 'x';
  digits[--at] = '0';
  out(digits + at);
}

/* The words of the options, in place: each ends at a space or the end. */
static int word_is(const CHAR16 *word, const char *name) {
  while (*name && *word == (CHAR16)*name) word++, name++;
  return !*name && (*word == 0 || *word == ' ');
}

static const CHAR16 *next_word(const CHAR16 *at) {
  while (*at && *at != ' ') at++;
  while (*at == ' ') at++;
  return at;
}

static int parse_hex(const CHAR16 *at, UINT64 *value) {
  if (at[0] == '0' && (at[1] == 'x' || at[1] == 'X')) at += 2;
  int digits = 0;
  *value = 0;
  for (; *at && *at != ' '; at++, digits++) {
    CHAR16 c = *at;
    UINT64 d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
             : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 16;
    if (d == 16 || digits == 16) return 0;
    *value = *value << 4 | d;
  }
  return digits > 0;
}

static EFI_STATUS act(const CHAR16 *command) {
  const CHAR16 *argument = next_word(command);
  UINT64 value;
  if (word_is(command, "status") && parse_hex(argument, &value)) {
    out(u"winapp: returning ");
    out_hex((EFI_STATUS)value);
    out(u"\r\n");
    return (EFI_STATUS)value;
  }
  if (word_is(command, "noeol")) {
    out(u"winapp: the last line has no line end\r\n");
    out(u"done");
    return 0;
  }
  if (word_is(command, "reset")) {
    EFI_RESET_TYPE kind = word_is(argument, "cold")   ? EfiResetCold
                          : word_is(argument, "warm") ? EfiResetWarm
                                                      : EfiResetShutdown;
    out(u"winapp: ResetSystem\r\n");
    st->RuntimeServices->ResetSystem(kind, 0, 0, 0);
  }
  if (word_is(command, "hang")) {
    out(u"winapp: hanging\r\n");
    for (;;) {
#if defined(__x86_64__) || defined(__i386__)
      __asm__ volatile("hlt");
#elif defined(__loongarch__)
      __asm__ volatile("idle 0");
#else
      __asm__ volatile("wfi");
#endif
    }
  }
  out(u"winapp: unknown command\r\n");
  return EFI_INVALID_PARAMETER;
}

/* The default command, widened: the boot manager passes no load options. */
static CHAR16 default_command[64];

EFI_STATUS efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table) {
  st = system_table;
  EFI_LOADED_IMAGE_PROTOCOL *loaded = 0;
  const CHAR16 *command = 0;
  if (st->BootServices->HandleProtocol(image, &loaded_image_guid, (void **)&loaded) == 0 &&
      loaded->LoadOptionsSize >= 2 && loaded->LoadOptions[0] == '\\') {
    /* The shell's command line: the image's path, then the command. */
    command = next_word(loaded->LoadOptions);
  }
  if (!command || !*command) {
    const char *text = WINAPP_DEFAULT;
    int i = 0;
    for (; text[i] && i < 63; i++) default_command[i] = (CHAR16)text[i];
    default_command[i] = 0;
    command = default_command;
  }
  return act(command);
}
