// The revision line: "Running on UEFI " and the system table's revision in
// the display form of the UEFI specification (2.7, 2.3.1, 2.10).
#include "report.h"

// Writes the decimal digits of value at cursor, then a NUL, and leaves cursor
// on that NUL. No division: f holds value / 10^9 as a fixed-point number with
// 4 integer and 60 fraction bits, each digit is its integer part, and the
// fraction is multiplied by 10 for the next. The constants are 2^60 / 10^9
// with the fraction rounded up to 28 bits, plus half a unit of value
// (2^59 / 10^9), which makes every digit exact for all 32-bit values.
void format_decimal(UINT32 value, CHAR16 *&cursor) {
  UINT64 v = value;
  UINT64 f = 0x225C17D0ULL + ((0x09B5A52DULL * v) >> 28) + 0x44B82FA0ULL * v;
  CHAR16 *out = cursor;
  CHAR16 *const first = out;
  int rounds = 10;
  do {
    UINT32 digit = (UINT32)(f >> 60);
    if (digit != 0 || out != first) *out++ = (CHAR16)(u'0' + digit);
    f = (f & 0x0FFFFFFFFFFFFFFFULL) * 10;
  } while (--rounds != 0);
  if (out == first) *out++ = u'0';
  *out = 0;
  cursor = out;
}

void print_firmware_revision() {
  // Longest text: five digits of major, '.', four digits, '.', one digit, NUL.
  CHAR16 buffer[13] = {};
  CHAR16 *cursor = buffer;
  UINT32 revision = system_table->Hdr.Revision;
  UINT32 minor = revision & 0xFFFF;

  format_decimal(revision >> 16, cursor);
  *cursor++ = u'.';
  // The minor version always shows at least two digits before its last one
  // is split off: 2.0 rather than 2., 1.0.2 rather than 1.2.
  if (minor < 10) *cursor++ = u'0';
  format_decimal(minor, cursor);

  --cursor;  // onto the minor version's last digit
  CHAR16 last = *cursor;
  if (last == u'0') {
    *cursor = 0;
  } else {
    cursor[0] = u'.';
    cursor[1] = last;  // the cleared buffer supplies the NUL behind it
  }

  print(u"Running on UEFI ");
  print(buffer);
  print(u"\r\n");
}
