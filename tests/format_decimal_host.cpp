// What report/revision.cpp needs beside format_decimal when it is built for
// the host, so that the exhaustive check runs the shipped source itself.
// Nothing here is called: the check calls format_decimal alone.
#include "../report/report.h"

EFI_SYSTEM_TABLE *system_table;
EFI_BOOT_SERVICES *boot_services;
EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *console_out;

void print(const CHAR16 *) { __builtin_trap(); }
