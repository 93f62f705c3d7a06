// The configuration-table lines: one for each device-tree, ACPI 2.0 or SMBIOS
// table the firmware publishes, in the order of the firmware's own table.
#include "report.h"

namespace {

// Each line in a slot of the same width, in the order of the GUIDs in
// program_guids.tables, so a match's line is found by its index alone: a
// table of addresses would need relocating.
constexpr UINTN line_units = 22;
const CHAR16 table_lines[known_table_count][line_units] = {
    u"Have device tree\r\n",
    u"Have ACPI 2.0 table\r\n",
    u"Have SMBIOS table\r\n",
};

}  // namespace

void scan_configuration_tables() {
  const EFI_CONFIGURATION_TABLE *entries = system_table->ConfigurationTable;
  // Every entry is compared with all three GUIDs, in order; a match does not
  // end the comparisons. VendorTable is never looked at.
  for (UINTN i = 0; i < system_table->NumberOfTableEntries; ++i) {
    for (UINTN k = 0; k < known_table_count; ++k) {
      if (memcmp(&entries[i].VendorGuid, &program_guids.tables[k], sizeof(EFI_GUID)) == 0)
        print(table_lines[k]);
    }
  }
}
