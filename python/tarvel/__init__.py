"""Graph-based image segmentation of NumPy arrays with the tarvel core library.

segment() labels the regions of a uint8 image, segment_image() returns the picture the tarvel
program writes, read() and segment_file() take the files the program reads. See help() of each.
"""

from tarvel._tarvel import __version__, read, segment, segment_file, segment_image

__all__ = ["__version__", "read", "segment", "segment_file", "segment_image"]
