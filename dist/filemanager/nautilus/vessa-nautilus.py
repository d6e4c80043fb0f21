"""Vessa in Nautilus: each file's sync state as an emblem, and a Vessa
submenu in the context menu, both told by the running Vessa client."""

import os
import sys

# The shared module lives in share/vessa/filemanager beside this share/nautilus-python/extensions.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "vessa", "filemanager"))

import gi

gi.require_version("Nautilus", "4.0")
from gi.repository import GObject, Nautilus  # noqa: E402

import vessa_link  # noqa: E402


class VessaExtension(GObject.GObject, Nautilus.InfoProvider, Nautilus.MenuProvider):
    def __init__(self):
        super().__init__()
        self.vessa = vessa_link.Extension(Nautilus)

    def update_file_info(self, file):
        self.vessa.update_file_info(file)

    def get_file_items(self, files):
        return self.vessa.file_items(files)

    def get_background_items(self, current_folder):
        return self.vessa.background_items(current_folder)
