"""Fixtures for the end-to-end tests: the built stub, test launcher, probe and kernel image, the test
signing key, and a boot runner that shows the console of every boot of a failed test."""

from __future__ import annotations

import subprocess
from pathlib import Path

import pytest

import harness
import probe
import tcg


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    setattr(item, "report_" + report.when, report)


@pytest.fixture(scope="session")
def stub_efi() -> Path:
    path = harness.stub_path()
    if not path.is_file():
        # Failing, not skipping: a missing build must not pass for a green run.
        pytest.fail(f"{path} does not exist: build the project first (set CORVANE_BUILD_DIR for another build)")
    return path


@pytest.fixture(scope="session")
def launcher_efi() -> Path:
    path = tcg.launcher_path()
    if not path.is_file():
        pytest.fail(f"{path} does not exist: build the project first (set CORVANE_BUILD_DIR for another build)")
    return path


@pytest.fixture(scope="session")
def probe_efi() -> Path:
    path = probe.probe_path()
    if not path.is_file():
        pytest.fail(f"{path} does not exist: build the project first (set CORVANE_BUILD_DIR for another build)")
    return path


@pytest.fixture(scope="session")
def kernel_image() -> Path:
    """The built test kernel image, which the checker must find complete with its EFI entries."""
    image = harness.build_dir() / "test-kernel.img"
    checker = harness.build_dir() / "tools" / "kernel-image-check"
    for needed in (image, checker):
        if not needed.is_file():
            pytest.fail(f"{needed} does not exist: build the project first (set CORVANE_BUILD_DIR for another build)")
    done = subprocess.run([str(checker), "--require-entries", str(image)], capture_output=True, text=True)
    assert done.returncode == 0, f"{image} has no EFI entry yet: {done.stdout.strip()} {done.stderr.strip()}"
    return image


@pytest.fixture(scope="session")
def signing_key(tmp_path_factory):
    with harness.SigningKey(tmp_path_factory.mktemp("signing-key")) as key:
        yield key


@pytest.fixture
def boot(request):
    """harness.run_boot, remembering each result so a failed test prints the consoles it saw."""
    results: list[harness.BootResult] = []

    def run(esp: harness.EspFiles, **kwargs) -> harness.BootResult:
        result = harness.run_boot(esp, **kwargs)
        results.append(result)
        return result

    yield run
    report = getattr(request.node, "report_call", None)
    if report is not None and report.failed:
        for number, result in enumerate(results, 1):
            print(f"=== boot {number} ===")
            print(result.describe())
