// The four forms zapworm finds, as yara rules, for timing a general
// pattern-matching scanner on the same tree.

import "pe"

rule patch
{
    strings:
        $tag = "by [MATRiX] "
    condition:
        uint16(0) == 0x5A4D and $tag in (filesize - 1024 .. filesize)
}

rule backdoor
{
    strings:
        $sig = { C0 75 18 E8 4E 06 00 00 E8 AA 04 00 00 E8 05 06 00 00 E2 F4 }
    condition:
        pe.is_pe and $sig in (pe.entry_point .. pe.entry_point + 2500)
}

rule dropper
{
    strings:
        $sig = { 4E EB E3 33 ED 68 04 01 00 00 BF 10 31 40 00 57 FF 15 80 18 }
    condition:
        pe.is_pe and $sig in (pe.entry_point .. pe.entry_point + 2500)
}

rule host
{
    strings:
        $loop = { 9C [19] AD [15] AB ?? ED }
    condition:
        pe.is_pe and pe.number_of_sections > 0 and
        (pe.sections[pe.number_of_sections - 1].characteristics & 0x80000000) != 0 and
        $loop in (filesize - 9800 .. filesize - 9800 + 985)
}
