"""Vessa in Nemo: each file's sync state as an emblem, and a Vessa submenu
in the context menu, both told by the running Vessa client."""

import os
import sys

# The shared module lives in share/vessa/filemanager beside this share/nemo-python/extensions.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "vessa", "filemanager"))

import gi

gi.require_version("Nemo", "3.0")
from gi.repository import GObject, Nemo  # noqa: E402

import vessa_link  # noqa: E402


class VessaExtension(GObject.GObject, Nemo.InfoProvider, Nemo.MenuProvider, Nemo.NameAndDescProvider):
    def __init__(self):
        super().__init__()
        self.vessa = vessa_link.Extension(Nemo)

    def update_file_info(self, file):
        self.vessa.update_file_info(file)

    def get_file_items(self, window, files):
        return self.vessa.file_items(files)

    def get_background_items(self, window, current_folder):
        return self.vessa.background_items(current_folder)

    def get_name_and_desc(self):
        return ["Vessa:::Sync states and the Vessa menu of the Vessa client"]
