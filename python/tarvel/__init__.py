"""Graph-based image segmentation of NumPy arrays with the tarvel core library.

segment() labels the regions of a uint8 image, segment_image() returns the picture the tarvel
program writes, paint() and stats() draw and measure labelled regions, read() and segment_file()
take the files the program reads. See help() of each.
"""

from tarvel._tarvel import __version__, paint, read, segment, segment_file, segment_image, stats

__all__ = ["__version__", "paint", "read", "segment", "segment_file", "segment_image", "stats"]
