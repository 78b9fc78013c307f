"""Prints the folder, relative to the install prefix given, in which this interpreter finds
packages installed under that prefix, for `cmake --install` to put the tarvel package in.

The user's own site folder when the prefix is the user base (~/.local, or PYTHONUSERBASE); else
the first of the interpreter's site folders under the prefix (Debian's /usr/local/lib/python3.X/
dist-packages for /usr/local, /usr/lib/python3/dist-packages for /usr); else, for a prefix the
interpreter never searches, the scheme's folder for it (lib/python3.X/site-packages), which
PYTHONPATH must then name.

usage: site_folder.py PREFIX
"""

import os
import site
import sys
import sysconfig


def site_folder(prefix):
    if os.path.realpath(site.getuserbase()) == prefix:
        return site.getusersitepackages()
    # The prefix's own lib folders: for /usr, /usr/local/lib/... belongs to /usr/local.
    own = os.path.join(prefix, "lib")
    for folder in map(os.path.realpath, site.getsitepackages()):
        if os.path.commonpath([folder, own]) == own:
            return folder
    return sysconfig.get_path("platlib", "posix_prefix", vars={"base": prefix, "platbase": prefix})


if __name__ == "__main__":
    prefix = os.path.realpath(sys.argv[1])
    print(os.path.relpath(os.path.realpath(site_folder(prefix)), prefix))
