"""Graph-based image segmentation of NumPy arrays with the tarvel core library.

segment() labels the regions of a uint8 image, segment_image() returns the picture the tarvel
program writes, paint() and stats() draw and measure labelled regions, read() and segment_file()
take the files the program reads, segment_to_files() writes the files the program writes,
out of core when the image does not fit the memory, and write() and write_labels() write an
array as the program writes its pictures and label maps. See help() of each.

Unless OMP_WAIT_POLICY, GOMP_SPINCOUNT or KMP_BLOCKTIME is set, importing tarvel sets
OMP_WAIT_POLICY=passive in os.environ before the OpenMP runtime is loaded, so that idle threads
sleep instead of spinning on a busy machine. The runtime reads it once, when it is loaded: where
another module loaded it first, its policy stays as that module left it.
"""

import os as _os

if not any(name in _os.environ for name in ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT", "KMP_BLOCKTIME")):
    _os.environ["OMP_WAIT_POLICY"] = "passive"

from tarvel._tarvel import (__version__, paint, read, segment, segment_file,  # noqa: E402
                            segment_image, segment_to_files, stats, write, write_labels)

del _os

__all__ = ["__version__", "paint", "read", "segment", "segment_file", "segment_image",
           "segment_to_files", "stats", "write", "write_labels"]
