"""The probe on OVMF, started by the launcher as an image of its own: it reports the load options
and loaded image it was given and hands back the status its options ask for, by returning or
through Exit; its TPM records replay like the launcher's. Also, without a boot, that the built
probe is one the stub's own PE loader accepts."""

from __future__ import annotations

import pytest

import pe
import probe
import tcg

BOOT_TIMEOUT = 120
PROBE_ESP_PATH = r"\EFI\corvane\probe.efi"
EFI_ABORTED = tcg.EFI_ERROR_BIT | 21
EFI_BASE_RELOCATION_DIRECTORY = 5


def _file_path_node(path: str) -> bytes:
    text = (path + "\0").encode("utf-16-le")
    return bytes([0x04, 0x04]) + (4 + len(text)).to_bytes(2, "little") + text


def _boot_probe(boot, launcher_efi, probe_efi, options: str):
    files = tcg.launcher_files(launcher_efi, probe_efi, options, uki_path=PROBE_ESP_PATH)
    result = boot(files, timeout=BOOT_TIMEOUT)
    assert result.outcome == "exited", "QEMU did not end through the launcher's exit"
    launcher = tcg.parse_report(result.lines)
    assert launcher.done and launcher.errors == [], launcher.errors
    assert launcher.load_status == 0
    report = probe.parse_report(result.lines)
    assert report.began and report.done and report.errors == []
    return launcher, report


def test_built_probe_fits_the_stubs_own_loader(probe_efi):
    image = pe.parse(probe_efi.read_bytes())
    data = probe_efi.read_bytes()
    # No base relocations: the loader applies none. No more raw data than memory per section.
    e_lfanew = int.from_bytes(data[0x3C:0x40], "little")
    directories = e_lfanew + 24 + 112
    relocations = data[directories + 8 * EFI_BASE_RELOCATION_DIRECTORY + 4:][:4]
    assert int.from_bytes(relocations, "little") == 0
    # MajorImageVersion 0 would send it down the handover road.
    assert int.from_bytes(data[e_lfanew + 24 + 44:][:2], "little") == 1
    assert not image.find(".reloc")
    for section in image.sections:
        assert section.raw_size <= section.virtual_size, section


@pytest.mark.parametrize("exit", [False, True], ids=["returns", "exits"])
def test_probe_reports_what_it_was_given_and_hands_back_the_chosen_status(boot, launcher_efi, probe_efi, exit):
    status = EFI_ABORTED if exit else tcg.EFI_NOT_FOUND
    options = probe.probe_options("quiet ünï", status, exit=exit)
    launcher, report = _boot_probe(boot, launcher_efi, probe_efi, options)

    assert report.load_options == tcg.load_options_bytes(options)
    assert report.load_options_text == options
    assert report.loaded_image_options_size == len(tcg.load_options_bytes(options))
    image = pe.parse(probe_efi.read_bytes())
    assert report.image_size == image.size_of_image and report.image_base % 0x1000 == 0
    # The launcher loaded the probe from a file: its path ends in the file's node.
    assert report.file_path.endswith(_file_path_node(PROBE_ESP_PATH) + probe.END_NODE)
    # Nobody offers an initrd here.
    assert report.initrd_status == probe.EFI_NOT_FOUND and report.cpio_members == []
    assert report.variables == {}
    # In their text form: the final-events table of the TPM is there.
    assert "1e2ed096-30e2-4254-bd89-863bbef82325" in report.configuration_tables
    assert (report.ending, report.status) == ("exit" if exit else "return", status)
    assert launcher.start_status == status

    # The probe's view of the TPM is consistent with itself.
    tpm = report.tpm
    assert tpm.log_truncated is False and "sha256" in tpm.log_algorithms
    for bank in tpm.log_algorithms:
        replayed = tcg.replay(tpm.events, bank, range(16))
        assert {index: replayed[index] for index in range(16)} == tpm.pcrs[bank], bank
