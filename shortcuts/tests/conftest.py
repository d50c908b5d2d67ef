"""Fixtures of the shortcut helper's black-box tests (the rig itself is in shortcuts_rig.py)."""
from shortcuts_rig import display, grabbing_keysink, keyboard, keysink, start_helper  # noqa: F401
