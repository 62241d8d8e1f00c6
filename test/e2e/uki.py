"""Unified kernel images for the end-to-end tests: the built stub with payload sections appended
by the project's UKI assembler, in the order given (profiles are ".profile" separators)."""

from __future__ import annotations

import subprocess
from pathlib import Path
from typing import Iterable

import harness

ASSEMBLER = Path("tools") / "uki-assemble"  # in the build directory


def assemble(stub_efi: Path, directory: Path, sections: Iterable[tuple[str, bytes]], name: str = "uki.efi") -> Path:
    """Writes directory/name: the stub with (section name, bytes) appended in order."""
    assembler = harness.build_dir() / ASSEMBLER
    assert assembler.is_file(), f"{assembler} is missing: build the project first"
    output = directory / name
    arguments = [str(assembler), "--stub", str(stub_efi), "--output", str(output)]
    for number, (section, data) in enumerate(sections):
        source = directory / f"{name}.{number}{section}"
        source.write_bytes(data)
        arguments += ["--section", f"{section}={source}"]
    done = subprocess.run(arguments, capture_output=True, text=True)
    assert done.returncode == 0, f"{' '.join(arguments)}: {done.stderr.strip()}"
    return output
