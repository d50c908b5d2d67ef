"""Shared fixtures for black-box and end-to-end tests of the built programs."""
import os
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def build_dir() -> pathlib.Path:
    return pathlib.Path(os.environ.get("QUORVIX_BUILD", ROOT / "build"))


@pytest.fixture(scope="session")
def bin_dir(build_dir) -> pathlib.Path:
    return build_dir / "bin"
