#!/usr/bin/python3
"""The EFI side reaches the firmware's tables only through its firmware-call layer.

Fails, naming file and line, when a source in the directory other than the layer (efi-calls)
and the globals (efi-globals) names a member of the system table, the boot services or the
runtime services. Usage: check-firmware-layer.py KERNEL_EFI_DIR
"""
import pathlib
import re
import sys

ALLOWED = {"efi-calls.h", "efi-calls.cc", "efi-globals.h", "efi-globals.cc"}
SYSTEM_TABLE_MEMBERS = (r"\b(BootServices|RuntimeServices|ConfigurationTable|NumberOfTableEntries|"
                        r"FirmwareVendor|FirmwareRevision|ConsoleInHandle|ConsoleOutHandle|"
                        r"StandardErrorHandle)\b|->(ConIn|ConOut|StdErr)\b")
SERVICE_CALLS = (r"->(AllocatePool|FreePool|AllocatePages|FreePages|GetMemoryMap|HandleProtocol|"
                 r"LocateProtocol|LocateHandleBuffer|LocateHandle|LocateDevicePath|OpenProtocol|"
                 r"CloseProtocol|InstallConfigurationTable|InstallProtocolInterface|ExitBootServices|Exit|"
                 r"Stall|SetWatchdogTimer|DisconnectController|ConnectController|GetVariable|SetVariable|"
                 r"GetNextVariableName|GetTime|ResetSystem|CopyMem|SetMem)\s*\(")
PATTERN = re.compile(f"{SYSTEM_TABLE_MEMBERS}|{SERVICE_CALLS}")


def code_of(line: str) -> str:
    """The line without a // comment (the sources use no block comments)."""
    return line.split("//", 1)[0]


def main() -> int:
    directory = pathlib.Path(sys.argv[1])
    found = []
    for path in sorted(directory.iterdir()):
        if path.suffix not in (".h", ".cc") or path.name in ALLOWED:
            continue
        for number, line in enumerate(path.read_text().splitlines(), 1):
            match = PATTERN.search(code_of(line))
            if match:
                found.append(f"{path}:{number}: names {match.group(0)} outside the firmware-call layer")
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
